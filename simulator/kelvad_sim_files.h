/* Control interface of the simulated readers' files (0x0240, 0x0250, 0x0260),
 * RPC endpoints (0x0280, 0x0290) and device log stream (0x0070). It belongs to
 * kelvad_sim.h, whose conventions hold: NULL addresses every reader, the
 * functions answer 0 on success and -1 when no reader matched or an argument
 * was out of range. A reader starts without files and endpoints; its list
 * replies then carry count 0. Acknowledgement codes and silence for whole
 * report ids come from kelvad_sim_set_ack and kelvad_sim_set_no_answer. */
#ifndef KELVAD_SIM_FILES_H
#define KELVAD_SIM_FILES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File list flags. */
#define KELVAD_SIM_FILE_READABLE 0x80
#define KELVAD_SIM_FILE_WRITABLE 0x40

/* Faults of a file's content chunks in read replies (kelvad_sim_set_file_chunk_fault). */
#define KELVAD_SIM_CHUNK_OK 0
#define KELVAD_SIM_CHUNK_GAP 1  /* the chunk is left out */
#define KELVAD_SIM_CHUNK_SWAP 2 /* the chunk is sent after the one that follows it */

/* Adds or replaces file `id` (faults and announced size reset). `flags` as the
 * list carries them, 0 to 255. Reads of an unknown or unreadable file and
 * writes of an unknown or unwritable one are refused with code 2; a write
 * replaces the content once all of it arrived, each chunk in its place. */
int kelvad_sim_set_file(const char* name, uint16_t id, const char* file_name, int flags, const void* content,
                        size_t length);
int kelvad_sim_remove_file(const char* name, uint16_t id);
/* The size the list and the read reply name, -1 the content's own; the
 * content chunks always carry the content's own length. */
int kelvad_sim_set_file_announced_size(const char* name, uint16_t id, long long size);
/* `mode` KELVAD_SIM_CHUNK_*: applies to content chunk `chunk` (from 0) of every read of the file. */
int kelvad_sim_set_file_chunk_fault(const char* name, uint16_t id, int mode, int chunk);
/* Copies up to `capacity` bytes of the content; answers its length, -1 no such file. */
int kelvad_sim_get_file(const char* name, uint16_t id, void* buffer, size_t capacity);
/* Flags byte of the last write of the file that completed, -1 none or no such file. */
int kelvad_sim_file_write_flags(const char* name, uint16_t id);

/* Adds or replaces RPC endpoint `id`; a call is acknowledged with `code`
 * (0 accepted, 1 to 65535 refused with `text`). Calls of an unknown endpoint
 * are refused with code 2. */
int kelvad_sim_set_rpc_endpoint(const char* name, uint16_t id, const char* endpoint_name, int flags, int code,
                                const char* text);
/* Calls of the endpoint the reader took, -1 no such endpoint. */
int kelvad_sim_rpc_calls(const char* name, uint16_t id);

/* The reader sends a log message of its own (0x0070) to every open handle:
 * chunk k carries characters 50k to 50k+49 at offset 50k, the whole length,
 * the level and the message field `rq` with its messageNo bits set to k
 * (modulo 128). The host is expected to acknowledge each chunk. */
int kelvad_sim_send_log(const char* name, uint16_t rq, int level, const char* text);
/* The same with only the listed chunks, in the listed order (left out,
 * repeated or out of order as listed), and `length` written as the whole
 * length (-1: the text's own; 0 to 4294967295). */
int kelvad_sim_send_log_chunks(const char* name, uint16_t rq, int level, const char* text, long long length,
                               const int* chunks, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* KELVAD_SIM_FILES_H */
