/*
 * hostkit: the host library strumio imports for logging, HTTP GET and POST, and the
 * delivery of usage reports ("pingbacks").
 *
 * All functions are thread-safe and have C linkage.
 */
#ifndef HOSTKIT_HOSTKIT_H
#define HOSTKIT_HOSTKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A log channel: one log file. Opaque; NULL is a valid channel that drops every line. */
typedef struct hostkit_logger hostkit_logger;

/* Prepares the library. Callers pass 1. Idempotent; returns 0. */
int init_framework(int flags);

/*
 * Opens (appending, creating it when missing) the log file at path and stores a channel
 * for it in *channel. mode is reserved (callers pass 2). Opening a path that is already
 * open returns the same channel. Returns 0, or -1 with *channel set to NULL when the
 * file cannot be opened or an argument is NULL.
 */
int logger_init(const char* path, int mode, hostkit_logger** channel);

/*
 * Writes one line to the channel: "YYYY-MM-DD HH:MM:SS.mmm [tid] " followed by the
 * formatted text; a newline is added when the text does not end in one. Each call is
 * written whole, never interleaved with another thread's line. level is informational
 * (callers pass 4). A NULL channel does nothing. Returns 0, or -1 when nothing was written.
 */
int logger_log(hostkit_logger* channel, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/*
 * Trace lines with no channel (high-volume per-chunk traces). They go to the file named by
 * the environment variable HOSTKIT_TRACE_FILE, read on the first call, in the format of
 * logger_log; without that variable they are dropped. Returns 0, or -1 when dropped.
 */
int simple_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/*
 * HTTP GET of an "http://" URL. On a 2xx answer returns 0, stores a NUL-terminated copy of
 * the body in *content (release it with free_http_content_buf) and its length, without the
 * NUL, in *length. Any other outcome returns non-zero and leaves *content NULL and *length
 * 0: -1 for a bad argument, -2 for no answer (no connection, time-out, a broken answer or
 * a body over HOSTKIT_MAX_BODY_BYTES), -3 for a status other than 2xx. Redirects are not
 * followed. reserved1 and reserved2 are unused (callers pass 0).
 */
int get_http_content(const char* url, char** content, uint32_t* length, int reserved1,
                     int reserved2);

/* Releases a body filled by get_http_content. NULL is accepted. */
void free_http_content_buf(char* content);

/*
 * HTTP POST of body (sent as application/x-www-form-urlencoded) to url. Returns 0 on a
 * 2xx answer, non-zero otherwise (the codes of get_http_content).
 */
int post_http_content(const char* url, const char* body);

/*
 * Queues a report URL for delivery by HTTP GET and returns at once, without touching the
 * network. One background thread delivers the queue in order; a report whose server
 * cannot be reached is dropped. When the queue is full the oldest queued report is dropped
 * and counted. At process exit pending reports get a short, bounded time to go out.
 * Returns 0 when queued, -1 for a NULL or empty URL.
 */
int push_pingback(const char* url);

/* Counters of the report queue, for diagnostics and tests. */
typedef struct hostkit_pingback_stats {
  uint64_t queued;  /* accepted by push_pingback */
  uint64_t sent;    /* delivered with a 2xx answer */
  uint64_t failed;  /* tried and not delivered */
  uint64_t dropped; /* pushed out of a full queue */
} hostkit_pingback_stats;
void hostkit_get_pingback_stats(hostkit_pingback_stats* stats);

/*
 * Waits until every queued report has been tried, or timeout_ms passed. Returns 0 when the
 * queue is empty, -1 on time-out. For hosts that want their last reports out before exit.
 */
int hostkit_flush_pingbacks(int timeout_ms);

/* Time-outs of every HTTP call, in milliseconds. */
#define HOSTKIT_CONNECT_TIMEOUT_MS 3000
#define HOSTKIT_TOTAL_TIMEOUT_MS 8000

/* Largest response body accepted, in bytes. */
#define HOSTKIT_MAX_BODY_BYTES (64u << 20)

/* Reports held at most; the oldest is dropped beyond this. */
#define HOSTKIT_PINGBACK_QUEUE_LIMIT 256

#ifdef __cplusplus
}
#endif

#endif /* HOSTKIT_HOSTKIT_H */
