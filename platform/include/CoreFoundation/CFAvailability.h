// CF_ENUM and CF_OPTIONS, the platform's way of declaring constants with a fixed underlying type.
//
//   typedef CF_ENUM(CFIndex, CFNumberType) {...};   a named enum type over CFIndex
//   CF_ENUM(OSStatus) {...};                          anonymous constants of type-width OSStatus
//   typedef CF_OPTIONS(CFOptionFlags, Flags) {...};  in C++ a plain typedef plus the constants
//
// The width and signedness of every constant follows the type named, as it does on a Mac, so that
// overloads, templates and format directives see the same types here as there.
#ifndef ZENTAVO_PLATFORM_CFAVAILABILITY_H
#define ZENTAVO_PLATFORM_CFAVAILABILITY_H

#define __CF_ENUM_PICK(_1, _2, NAME, ...) NAME

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L)
// The leading typedef of "typedef CF_ENUM(T, Name) {...};" names the underlying type under a
// helper name; the enum itself needs no typedef in C++ (and GCC refuses one before its definition).
#define __CF_NAMED_ENUM(_type, _name) \
  _type __CFEnumUnderlying_##_name;   \
  enum _name : _type
#define __CF_ANON_ENUM(_type) enum : _type
#else
// C before C23 has no fixed underlying types: the type name stands for the integer type.
#define __CF_NAMED_ENUM(_type, _name) \
  _type _name;                        \
  enum
#define __CF_ANON_ENUM(_type) enum
#endif

#define CF_ENUM(...) __CF_ENUM_PICK(__VA_ARGS__, __CF_NAMED_ENUM, __CF_ANON_ENUM, )(__VA_ARGS__)

#if defined(__cplusplus)
#define CF_OPTIONS(_type, _name) \
  _type _name;                   \
  enum : _type
#else
#define CF_OPTIONS(_type, _name) __CF_NAMED_ENUM(_type, _name)
#endif

#endif
