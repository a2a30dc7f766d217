/* Build-wide macros of the public interface: the export marker and the API
 * version. Every exported declaration carries QV_API. */
#ifndef VOREROVEZ_CONFIG_H
#define VOREROVEZ_CONFIG_H

#define QV_API_VER 290

#if defined(_WIN32)
#  if defined(QV_BUILDING_LIB)
#    define QV_API __declspec(dllexport)
#  else
#    define QV_API __declspec(dllimport)
#  endif
#else
#  define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#  define QV_API_BEGIN extern "C" {
#  define QV_API_END }
#else
#  define QV_API_BEGIN
#  define QV_API_END
#endif

#if defined(__MINGW32__)
/* The library formats with the C99 formatter mingw provides for C++. */
#  define QV_PRINTF(fmt, va) __attribute__((format(gnu_printf, fmt, va)))
#elif defined(__GNUC__)
#  define QV_PRINTF(fmt, va) __attribute__((format(printf, fmt, va)))
#else
#  define QV_PRINTF(fmt, va)
#endif

#endif /* VOREROVEZ_CONFIG_H */
