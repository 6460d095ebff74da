/*
 * strumio: video download acceleration for a local web proxy.
 *
 * A proxy loads the library, resolves the four functions below by name and hands the
 * library every video request it intercepts. The library fetches the video from its
 * origin server and, when other users hold it, from their machines, and streams the
 * origin's response header and the body back through two callbacks.
 *
 * All functions have C linkage and may be resolved by the names shown.
 *
 * LINUX
 *   libstrumio.so, loaded with dlopen() and resolved with dlsym(). Path texts are UTF-8.
 *   Settings come from the settings file ($STRUMIO_CONFIG, then the user's and the
 *   system's strumio.conf); log files go to $XDG_DATA_HOME/Tarnwick/.
 *
 * WINDOWS
 *   strumio.dll, a 32-bit (x86) library for Windows 7 and later. Load it with LoadLibrary
 *   and resolve the names with GetProcAddress, or link the import library beside it,
 *   strumio.lib (read by mingw-w64's ld and by lld-link). It
 *   exports exactly these four plain, undecorated names; the functions and both callbacks
 *   use the C calling convention (__cdecl: the caller pops the arguments), never
 *   __stdcall. The DLL needs nothing beside it but system libraries.
 *   Path texts (cache_dir of Init, directory of StartShareClient) are read in the
 *   system's ANSI code page (GetACP(): 1252 on a Western system, 936 on a Chinese one),
 *   as every narrow path of a Windows program is; a folder the code page cannot write
 *   cannot be passed. Either '\' or '/' may separate folders. All other texts (user id,
 *   URL, request header) are bytes passed on as they stand.
 *   Settings are the values under HKEY_LOCAL_MACHINE\SOFTWARE\Tarnwick\Brumby (a number
 *   as REG_DWORD or as its decimal text in REG_SZ); log files go to %APPDATA%\Tarnwick\,
 *   or to the host's own folder when the shell has no roaming application-data folder.
 *   Once its threads run, the DLL pins itself in memory: FreeLibrary does not unload it.
 */
#ifndef STRUMIO_STRUMIO_H
#define STRUMIO_STRUMIO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * NAME
 *   strumio_callback - how the library hands response bytes to the proxy
 *
 * SYNOPSIS
 *   int32_t SendHeader(const char* bytes, int32_t count, int32_t request);
 *   int32_t SendData(const char* bytes, int32_t count, int32_t request);
 *
 * DESCRIPTION
 *   `request` is the number FetchData returned. Calls are made on the library's own
 *   threads, never on the thread that called FetchData; calls for different requests may
 *   come at the same time from different threads, calls for one request come in order.
 *
 *   SendHeader(bytes, count, n)  the origin's response header exactly as received, from
 *                                the status line through the empty line (count includes
 *                                the final "\r\n\r\n"). Called once per request.
 *   SendHeader(NULL, 0, n)       right after it: end of the header.
 *   SendData(bytes, count, n)    a run of body bytes, count > 0, in body order.
 *   SendData(NULL, 0, n)         end of the body. Comes exactly once per accepted request,
 *                                last, whatever the outcome. For responses without a body
 *                                (204, 304, 100, 101, 301) an earlier empty call follows
 *                                the header as well.
 *
 * RETURN VALUE
 *   Zero or positive: the bytes were taken. Negative: the proxy no longer takes this
 *   request; the library stops sending body bytes for it (the final end-of-body call still
 *   comes). The result of an empty call is ignored.
 */
typedef int32_t (*strumio_callback)(const char* bytes, int32_t count, int32_t request);

/*
 * NAME
 *   Init - record the user and the fragment cache directory
 *
 * SYNOPSIS
 *   bool Init(const char* user_id, int32_t unused1, const char* cache_dir, int32_t unused2);
 *
 * DESCRIPTION
 *   The first call opens the log file "strumio.log" in the application-data folder when
 *   the setting enableLog is 1. Every call replaces the user id (sent with usage reports
 *   and metafile publications) and the cache directory that holds the fragment files; a
 *   trailing separator ('/', on Windows '\') is appended when missing. cache_dir is UTF-8
 *   on Linux and in the ANSI code page on Windows (see WINDOWS above). Both are recorded
 *   as given: an empty cache_dir means that no fragment is cached. Call it once before
 *   using the library from several threads. FetchData works without it (user "userid",
 *   no cache directory).
 *
 * RETURN VALUE
 *   true. false, with a log line and nothing changed, when user_id or cache_dir is NULL.
 *
 * EXAMPLE
 *   Init("3F2504E0-4F89-11D3-9A0C-0305E82C3301", 0, "/var/cache/strumio", 0);
 */
bool Init(const char* user_id, int32_t unused1, const char* cache_dir, int32_t unused2);

/*
 * Flags of FetchData. 0 is the usual request.
 *
 *   STRUMIO_FETCH_PEERS_ONLY     serve the request from other users' share clients alone;
 *                                the origin is never contacted. The response header is
 *                                made from what the tracker knows of the video: "200 OK"
 *                                with its Content-Type and Content-Length, "206 Partial
 *                                Content" with a Content-Range when request_header holds
 *                                "Range: bytes=N-", "404 Not Found" when the tracker does
 *                                not know the video. Every body byte comes from a 2 MiB
 *                                fragment that matched its MD5, so the body trails the
 *                                download by at most one fragment. When the peers are too
 *                                slow (below 50 KiB/s with at most five of them) or cannot
 *                                serve a fragment, the body ends early.
 *   STRUMIO_FETCH_SOURCE_COUNTS  right before the end-of-body call, call send_header once
 *                                more with the line
 *                                "X-Strumio-Sources: origin=N direct=M relayed=K
 *                                cache=C\r\n": the body bytes received from the origin,
 *                                the block bytes received from directly reached and from
 *                                relayed peers, and the body bytes read from the local
 *                                cache. Their sum is the body plus what was fetched twice
 *                                where the origin's and the peers' parts met.
 *   STRUMIO_FETCH_TLS_UNSAFE_NO_VERIFY
 *                                UNSAFE: for an "https://" url, accept the origin's
 *                                certificate without checking it or its name, so that
 *                                anyone between the library and the origin can read
 *                                and change the video. Without it the certificate must
 *                                verify against the file named by SSL_CERT_FILE when
 *                                that is set, else the system's trusted certificates,
 *                                or the request ends as one whose origin did not
 *                                answer, with no byte from it.
 *   STRUMIO_FETCH_SEEK_DECLINE   for a seek (request_header holds "Range: bytes=N-",
 *                                N > 0) that neither the local cache nor a peer can
 *                                serve, as the tracker's answer tells, the origin is
 *                                not asked: the only header call is the line
 *                                "X-Strumio-Declined: seek\r\n", then the end-of-body
 *                                call comes, so that the host relays the request
 *                                itself.
 */
#define STRUMIO_FETCH_PEERS_ONLY 0x1
#define STRUMIO_FETCH_SOURCE_COUNTS 0x2
#define STRUMIO_FETCH_TLS_UNSAFE_NO_VERIFY 0x4
#define STRUMIO_FETCH_SEEK_DECLINE 0x8

/*
 * NAME
 *   FetchData - accelerate one video request
 *
 * SYNOPSIS
 *   int32_t FetchData(const char* request_header, int32_t flags, const char* url,
 *                     int32_t unused, strumio_callback send_header,
 *                     strumio_callback send_data);
 *
 * DESCRIPTION
 *   request_header is the HTTP request the proxy intercepted (request line and header
 *   lines, ending with the empty line); it is sent to the origin as it stands, and an empty
 *   text sends a default GET request for url instead. flags: 0, or the STRUMIO_FETCH_*
 *   flags above. url is the video's full "http://" or "https://" URL. The call registers
 *   the request and returns at once; the download starts within about a second on the
 *   library's threads and its results arrive through the two callbacks. At most 5 requests exist at a time, counting those that finished less than
 *   about a second ago.
 *
 * RETURN VALUE
 *   The request number (1, 2, 3, ... for the life of the process), or -1 when the request
 *   is refused: 5 requests exist already, or an argument is NULL. The callbacks are never
 *   called for a refused request.
 */
int32_t FetchData(const char* request_header, int32_t flags, const char* url, int32_t unused,
                  strumio_callback send_header, strumio_callback send_data);

/*
 * NAME
 *   StartShareClient - serve the local fragment cache to other users
 *
 * SYNOPSIS
 *   bool StartShareClient(int32_t keep_alive_ms, const char* directory,
 *                         const char* user_id, uint32_t folder_size,
 *                         uint32_t disk_size);
 *
 * DESCRIPTION
 *   Starts the share client thread: it announces the fragments held in directory to the
 *   tracker every keep_alive_ms, answers other peers' requests for them, keeps the
 *   directory within the two size limits and joins the peer tree overlay. A call with the
 *   same five arguments as the running client does nothing; a call with any argument
 *   changed restarts the client with the new ones. Call Start and Stop from one thread at
 *   a time. On Windows directory is in the ANSI code page (see WINDOWS above), on Linux
 *   in UTF-8.
 *
 * RETURN VALUE
 *   true when the share client runs afterwards. false when its thread cannot be created,
 *   or (with a log line) when directory or user_id is NULL or empty.
 */
bool StartShareClient(int32_t keep_alive_ms, const char* directory, const char* user_id,
                      uint32_t folder_size, uint32_t disk_size);

/*
 * NAME
 *   StopShareClient - stop serving the local cache
 *
 * SYNOPSIS
 *   bool StopShareClient(void);
 *
 * DESCRIPTION
 *   Stops the share client thread, if it runs, and waits for it to end. The tree overlay
 *   keeps running for the life of the process.
 *
 * RETURN VALUE
 *   true.
 */
bool StopShareClient(void);

/* Function pointer types for dlsym() and GetProcAddress(). */
typedef bool (*strumio_init_fn)(const char*, int32_t, const char*, int32_t);
typedef int32_t (*strumio_fetch_data_fn)(const char*, int32_t, const char*, int32_t,
                                         strumio_callback, strumio_callback);
typedef bool (*strumio_start_share_client_fn)(int32_t, const char*, const char*, uint32_t,
                                              uint32_t);
typedef bool (*strumio_stop_share_client_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* STRUMIO_STRUMIO_H */
