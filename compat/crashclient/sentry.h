#ifndef KELV_COMPAT_CRASHCLIENT_SENTRY_H
#define KELV_COMPAT_CRASHCLIENT_SENTRY_H
/*
 * The native crash-reporting client's C interface: values, options, one process-wide client,
 * its scope (user, tags, extras, the newest 100 breadcrumbs) and event capture.
 *
 * Values: a sentry_value_t is a handle to a reference-counted node (the null value has none).
 * Every sentry_value_new_* gives one reference to the caller. The operations that store or send
 * a value take over one reference of it (sentry_value_set_by_key, sentry_value_append,
 * sentry_set_user, sentry_set_extra, sentry_add_breadcrumb, sentry_capture_event); everything
 * else only borrows. sentry_value_decref gives a reference back. A node's reference count is
 * atomic; its content is not locked: build a value on one thread before handing it over.
 *
 * The client: sentry_init starts it with the options (taking them over, also on failure) and
 * gives 0, or non-zero when the database folder cannot be used (it is then not started). Captured
 * events are written as envelope files into "<database>/envelopes/"; when the options name a
 * data source ("<scheme>://<key>@<host>[:<port>]/<project>") a sender thread uploads them, and
 * without one nothing leaves the machine. A fatal signal writes a marker into the database
 * folder; the next start turns it into one fatal event. The handler path is only recorded.
 * sentry_shutdown flushes for at most the shutdown timeout, then stops the client. Scope
 * operations and captures without a started client release their values and do nothing.
 * Every function may be called from any thread.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sentry_value_node_s sentry_value_node_t;
typedef struct sentry_value_s {
  sentry_value_node_t* _node;
} sentry_value_t;

typedef enum sentry_value_type_e {
  SENTRY_VALUE_TYPE_NULL,
  SENTRY_VALUE_TYPE_BOOL,
  SENTRY_VALUE_TYPE_INT32,
  SENTRY_VALUE_TYPE_DOUBLE,
  SENTRY_VALUE_TYPE_STRING,
  SENTRY_VALUE_TYPE_LIST,
  SENTRY_VALUE_TYPE_OBJECT,
} sentry_value_type_t;

typedef enum sentry_level_e {
  SENTRY_LEVEL_DEBUG = -1,
  SENTRY_LEVEL_INFO = 0,
  SENTRY_LEVEL_WARNING = 1,
  SENTRY_LEVEL_ERROR = 2,
  SENTRY_LEVEL_FATAL = 3,
  /* Makes every int32 value a valid level: callers pass other numbers through unchanged. */
  SENTRY_LEVEL_INT32_RANGE = 0x7fffffff,
} sentry_level_t;

typedef struct sentry_uuid_s {
  char bytes[16];
} sentry_uuid_t;

typedef struct sentry_options_s sentry_options_t;

/* Values. */
sentry_value_t sentry_value_new_null(void);
sentry_value_t sentry_value_new_bool(int value);
sentry_value_t sentry_value_new_int32(int32_t value);
sentry_value_t sentry_value_new_double(double value);
sentry_value_t sentry_value_new_string(const char* value); /* NULL gives the null value */
sentry_value_t sentry_value_new_list(void);
sentry_value_t sentry_value_new_object(void);
/* An object with a fresh "event_id" and "timestamp". */
sentry_value_t sentry_value_new_event(void);
/* An event with "level", "logger" (when not NULL) and "message": {"formatted": text}. */
sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger,
                                              const char* text);
/* An object with "type" and "message" (each when not NULL) and "timestamp". */
sentry_value_t sentry_value_new_breadcrumb(const char* type, const char* message);

void sentry_value_incref(sentry_value_t value);
void sentry_value_decref(sentry_value_t value);
size_t sentry_value_refcount(sentry_value_t value);

/* Take over `value`; give 0, or 1 (and release `value`) when the target has the wrong type. */
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value);
int sentry_value_remove_by_key(sentry_value_t object, const char* key);
int sentry_value_append(sentry_value_t list, sentry_value_t value);

/* Borrowed views: the null value when absent or of another type. */
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key);
sentry_value_t sentry_value_get_by_index(sentry_value_t list, size_t index);
size_t sentry_value_get_length(sentry_value_t value); /* list elements, object members */
sentry_value_type_t sentry_value_get_type(sentry_value_t value);
int sentry_value_is_null(sentry_value_t value);
int sentry_value_is_true(sentry_value_t value);
int32_t sentry_value_as_int32(sentry_value_t value);      /* 0 unless an integer */
double sentry_value_as_double(sentry_value_t value);      /* NaN unless a number */
const char* sentry_value_as_string(sentry_value_t value); /* "" unless a string */

/* The value as compact JSON text; free it with sentry_free. */
char* sentry_value_to_json(sentry_value_t value);
void sentry_free(void* pointer);

/* Adds "threads" with the calling thread's stack to `event`: the given instruction addresses,
 * or, with NULL and 0, the frames of backtrace(). Borrows `event`. */
void sentry_event_value_add_stacktrace(sentry_value_t event, void** ips, size_t len);

/* Options. */
sentry_options_t* sentry_options_new(void);
void sentry_options_free(sentry_options_t* options);
void sentry_options_set_dsn(sentry_options_t* options, const char* dsn);
void sentry_options_set_database_path(sentry_options_t* options, const char* path);
void sentry_options_set_handler_path(sentry_options_t* options, const char* path);
void sentry_options_set_debug(sentry_options_t* options, int debug);
void sentry_options_set_environment(sentry_options_t* options, const char* environment);
void sentry_options_set_release(sentry_options_t* options, const char* release);
void sentry_options_add_attachment(sentry_options_t* options, const char* path);
void sentry_options_set_shutdown_timeout(sentry_options_t* options, uint64_t milliseconds);

/* The client. */
int sentry_init(sentry_options_t* options);
int sentry_shutdown(void);
void sentry_set_user(sentry_value_t user);
void sentry_remove_user(void);
void sentry_set_tag(const char* key, const char* value);
void sentry_remove_tag(const char* key);
void sentry_set_extra(const char* key, sentry_value_t value);
void sentry_remove_extra(const char* key);
void sentry_add_breadcrumb(sentry_value_t breadcrumb);
/* The event's id, or the nil id when nothing was kept. */
sentry_uuid_t sentry_capture_event(sentry_value_t event);

/* Event ids. */
sentry_uuid_t sentry_uuid_nil(void);
int sentry_uuid_is_nil(const sentry_uuid_t* uuid);
/* 36 characters (8-4-4-4-12, lower case) and a NUL. */
void sentry_uuid_as_string(const sentry_uuid_t* uuid, char out[37]);

#ifdef __cplusplus
}
#endif

#endif /* KELV_COMPAT_CRASHCLIENT_SENTRY_H */
