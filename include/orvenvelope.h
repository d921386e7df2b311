/*
 * orvenvelope.h - the envelope of a bus message carried over MQTT by the
 * bridge plugin (bridges/mqtt), for anyone who reads or writes the
 * messages of `<prefix>/<node>/bus/<source>/<type>` topics.
 *
 * One MQTT message carries one bus message: a fixed head of
 * ORV_ENVELOPE_HEAD_SIZE bytes followed by the payload, dataSize bytes,
 * nothing after it. Every field is little-endian whatever the
 * architecture of the server that wrote it, so a 32-bit and a 64-bit
 * server read each other's envelopes:
 *
 *   offset size  field
 *        0    4  magic       "ORVE" (the bytes 0x4F 0x52 0x56 0x45)
 *        4    2  version     ORV_ENVELOPE_VERSION (1)
 *        6    2  headSize    ORV_ENVELOPE_HEAD_SIZE (180)
 *        8    4  dataSize    payload length in bytes
 *       12    4  source      BusMessage.source on the sending server
 *       16    4  requestId   0 (replies are not exported, see below)
 *       20    4  flags       BusMessage.flags
 *       24    4  type        BusMessage.type
 *       28  152  details     BusMessage.details, byte for byte
 *      180       payload     dataSize bytes
 *
 * The message's pointer does not travel, nor its CallHeader (whose size
 * depends on the architecture): a receiver fills its own.
 *
 * Replies (a BusMessage with a nonzero requestId) are not exported: a bus
 * takes a reply only from the call thread serving its request, and the
 * importing bridge posts from a thread of its own, so the bus would refuse
 * every one. The bridge counts them as skipped ("replies") instead.
 *
 * A reader drops an envelope whose magic differs, whose headSize is not
 * 180, whose dataSize does not equal the bytes after the head, whose
 * source is 0 (that would make a bus request of it) or whose flags carry
 * a bit that only a notice, a Release or a Cancel carries (0x100, 0x200,
 * 0x800, 0x1000: such messages never reach a plugin's Write, so no bridge
 * exports them). An envelope of another version is dropped as unknown:
 * the version is raised whenever the layout above changes.
 *
 * The topic names the sending server and the message:
 *   <prefix>/<node>/bus/<source>/<type>
 * with source and type as 8 upper-case hexadecimal digits, e.g.
 *   orv/site-a/bus/00010002/01000001
 *
 * Plain C: include it from C or C++.
 */
#ifndef ORVENVELOPE_H
#define ORVENVELOPE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_ENVELOPE_MAGIC "ORVE"
#define ORV_ENVELOPE_VERSION 1
#define ORV_ENVELOPE_HEAD_SIZE 180
#define ORV_ENVELOPE_DETAILS_SIZE 152

/* Byte offsets of the head's fields. */
#define ORV_ENVELOPE_MAGIC_AT 0
#define ORV_ENVELOPE_VERSION_AT 4
#define ORV_ENVELOPE_HEAD_SIZE_AT 6
#define ORV_ENVELOPE_DATA_SIZE_AT 8
#define ORV_ENVELOPE_SOURCE_AT 12
#define ORV_ENVELOPE_REQUEST_ID_AT 16
#define ORV_ENVELOPE_FLAGS_AT 20
#define ORV_ENVELOPE_TYPE_AT 24
#define ORV_ENVELOPE_DETAILS_AT 28

/* Flags that no exported message carries (see above). */
#define ORV_ENVELOPE_FORBIDDEN_FLAGS 0x1B00u

/* The fields of one envelope head, in host order. */
typedef struct OrvEnvelope {
    uint16_t version;
    uint32_t dataSize;
    uint32_t source;
    uint32_t requestId;
    uint32_t flags;
    uint32_t type;
    uint8_t details[ORV_ENVELOPE_DETAILS_SIZE];
} OrvEnvelope;

/* Results of orv_envelope_read. */
enum OrvEnvelopeCheck {
    OrvEnvelopeOk = 0,
    OrvEnvelopeMalformed = 1,     /* short, bad magic, sizes or fields */
    OrvEnvelopeUnknownVersion = 2 /* a well-formed start of another version */
};

static inline void orv_envelope_put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint32_t orv_envelope_get32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Writes the head of `e` (version ignored: the current one is written)
 * into `head`, ORV_ENVELOPE_HEAD_SIZE bytes. */
static inline void orv_envelope_write(const OrvEnvelope* e, uint8_t* head)
{
    memcpy(head + ORV_ENVELOPE_MAGIC_AT, ORV_ENVELOPE_MAGIC, 4);
    head[ORV_ENVELOPE_VERSION_AT] = ORV_ENVELOPE_VERSION & 0xFF;
    head[ORV_ENVELOPE_VERSION_AT + 1] = ORV_ENVELOPE_VERSION >> 8;
    head[ORV_ENVELOPE_HEAD_SIZE_AT] = ORV_ENVELOPE_HEAD_SIZE & 0xFF;
    head[ORV_ENVELOPE_HEAD_SIZE_AT + 1] = ORV_ENVELOPE_HEAD_SIZE >> 8;
    orv_envelope_put32(head + ORV_ENVELOPE_DATA_SIZE_AT, e->dataSize);
    orv_envelope_put32(head + ORV_ENVELOPE_SOURCE_AT, e->source);
    orv_envelope_put32(head + ORV_ENVELOPE_REQUEST_ID_AT, e->requestId);
    orv_envelope_put32(head + ORV_ENVELOPE_FLAGS_AT, e->flags);
    orv_envelope_put32(head + ORV_ENVELOPE_TYPE_AT, e->type);
    memcpy(head + ORV_ENVELOPE_DETAILS_AT, e->details, ORV_ENVELOPE_DETAILS_SIZE);
}

/* Reads and checks a whole MQTT message of `size` bytes. On OrvEnvelopeOk
 * `e` holds the head's fields and the payload starts at
 * message + ORV_ENVELOPE_HEAD_SIZE. */
static inline int orv_envelope_read(const void* message, size_t size, OrvEnvelope* e)
{
    const uint8_t* p = (const uint8_t*)message;
    if (p == NULL || size < 8 || memcmp(p + ORV_ENVELOPE_MAGIC_AT, ORV_ENVELOPE_MAGIC, 4) != 0)
        return OrvEnvelopeMalformed;
    e->version = (uint16_t)(p[ORV_ENVELOPE_VERSION_AT] | p[ORV_ENVELOPE_VERSION_AT + 1] << 8);
    if (e->version != ORV_ENVELOPE_VERSION)
        return OrvEnvelopeUnknownVersion;
    const unsigned headSize = p[ORV_ENVELOPE_HEAD_SIZE_AT] | p[ORV_ENVELOPE_HEAD_SIZE_AT + 1] << 8;
    if (headSize != ORV_ENVELOPE_HEAD_SIZE || size < ORV_ENVELOPE_HEAD_SIZE)
        return OrvEnvelopeMalformed;
    e->dataSize = orv_envelope_get32(p + ORV_ENVELOPE_DATA_SIZE_AT);
    e->source = orv_envelope_get32(p + ORV_ENVELOPE_SOURCE_AT);
    e->requestId = orv_envelope_get32(p + ORV_ENVELOPE_REQUEST_ID_AT);
    e->flags = orv_envelope_get32(p + ORV_ENVELOPE_FLAGS_AT);
    e->type = orv_envelope_get32(p + ORV_ENVELOPE_TYPE_AT);
    memcpy(e->details, p + ORV_ENVELOPE_DETAILS_AT, ORV_ENVELOPE_DETAILS_SIZE);
    if ((size_t)e->dataSize != size - ORV_ENVELOPE_HEAD_SIZE || e->source == 0
        || (e->flags & ORV_ENVELOPE_FORBIDDEN_FLAGS) != 0)
        return OrvEnvelopeMalformed;
    return OrvEnvelopeOk;
}

#ifdef __cplusplus
}
#endif

#endif /* ORVENVELOPE_H */
