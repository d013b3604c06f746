/* plugin-host itself: its version at once, and everything else from the command-line module
   beside it (plugin-host-cli.so). It needs nothing but the C library, so that --version starts as
   fast as the system can start a program; help and the commands load what they use. */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

/* This program's own folder, every link followed, into path; 0 when it cannot be found. */
static int ProgramFolder(char* path, size_t size, const char* argv0) {
  char found[PATH_MAX];
#ifdef __APPLE__
  char raw[PATH_MAX];
  uint32_t rawSize = sizeof raw;
  if (_NSGetExecutablePath(raw, &rawSize) != 0 || realpath(raw, found) == NULL) return 0;
#else
  const ssize_t length = readlink("/proc/self/exe", found, sizeof found - 1);
  if (length > 0) {
    found[length] = '\0';
  } else if (realpath(argv0, found) == NULL) {
    return 0;
  }
#endif
  char* slash = strrchr(found, '/');
  if (slash == NULL || (size_t)(slash - found) >= size) return 0;
  *slash = '\0';
  snprintf(path, size, "%s", found);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    if (fputs("plugin-host " ZENTAVO_VERSION "\n", stdout) >= 0 && fflush(stdout) == 0) return 0;
    fprintf(stderr, "plugin-host: cannot write to standard output: %s\n", strerror(errno));
    return 1;
  }
  char folder[PATH_MAX], module[PATH_MAX + 32];
  if (!ProgramFolder(folder, sizeof folder, argv[0])) {
    fprintf(stderr, "plugin-host: cannot find the folder of this program\n");
    return 1;
  }
  snprintf(module, sizeof module, "%s/plugin-host-cli.so", folder);
  void* library = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  void* entry = library != NULL ? dlsym(library, "PluginHostMain") : NULL;
  if (entry == NULL) {
    const char* why = dlerror();
    fprintf(stderr, "plugin-host: cannot load the command line (%s): %s\n", module,
            why != NULL ? why : "no entry");
    return 1;
  }
  int (*run)(int, char**);
  memcpy(&run, &entry, sizeof run);
  return run(argc, argv);
}
