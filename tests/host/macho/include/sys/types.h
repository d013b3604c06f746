/* The one type the platform's plug-in header takes from here, for a fixture compiled without the
   C library's headers. */
#ifndef FIXTURE_SYS_TYPES_H
#define FIXTURE_SYS_TYPES_H
typedef int pid_t;
#endif
