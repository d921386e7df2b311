/*
 * orvplugin.h - the binary interface between orvserver and its plugins.
 *
 * A plugin is a shared library named *.so in the plugins/ folder beside the
 * orvserver executable. It exports up to eight functions, all of the one
 * EntryPoint shape, under these undecorated names:
 *
 *     Load  Unload  Open  Close  Read  Write  Seek  IOCTL
 *
 * Only Load is required. Every call passes two blocks: a request that the
 * callee reads and a response that the callee fills. Both belong to the
 * caller and live only for the duration of the call: a callee that wants to
 * keep data copies it. Every block starts with a CallHeader; whoever sends a
 * block sets `size` to its byte size and `version`, and zeroes every byte it
 * does not name.
 *
 * The reference layout is 32-bit x86 (little-endian, 4-byte pointers); every
 * size and offset below is pinned for it by static asserts at the end of the
 * file. A 64-bit build uses the same structs with 8-byte pointers and natural
 * alignment; `size` always carries the real sizeof.
 *
 * Blocks in the order of a plugin's life:
 *   Load     LoadRequest      -> PluginInfo       (main thread)
 *   IOCTL    NoticeBlock      -> NoticeReply      (code 1, own thread, if asked)
 *   Open     OpenRequest      -> OpenResponse     (main thread)
 *   Write    DeliveryBlock    -> DeliveryReply    (dispatch thread)
 *   IOCTL    NoticeBlock      -> NoticeReply      (codes 2, 3; dispatch thread)
 *   Read     ReadRequest      -> ReadReply        (a call thread of its own)
 *   Close    CloseRequest     -> CloseResponse    (main thread)
 *   Unload   UnloadRequest    -> UnloadResponse   (main thread)
 * and, from Load until Unload returns, on any thread of the plugin:
 *   CoreCallback  BusMessage  -> PostResult
 *
 * Plain C: include it from C or C++.
 */
#ifndef ORVPLUGIN_H
#define ORVPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one shape of every entry point and of CoreCallback: returns 0 on
 * success. */
typedef int32_t (*EntryPoint)(void* request, void* response);

/* Declares an entry point in a plugin: ORV_ENTRY Load(void* rq, void* rs) */
#ifdef __cplusplus
#define ORV_ENTRY extern "C" __attribute__((visibility("default"))) int32_t
#else
#define ORV_ENTRY __attribute__((visibility("default"))) int32_t
#endif

/* Opens every block. */
typedef struct CallHeader {
    uint32_t size;    /* byte size of the whole block */
    uint32_t version; /* layout version: 1, or 2 for LoadRequest */
} CallHeader;

/* ---- Load ------------------------------------------------------------- */

/* Request of Load: {16, 2, core, callback}. */
typedef struct LoadRequest {
    CallHeader header;
    void* coreHandle;     /* opaque; never passed back */
    EntryPoint callback;  /* CoreCallback: post a BusMessage on the bus */
} LoadRequest;

/* Response of Load, filled by the plugin: the core zeroes it, sets {64, 1}
 * and keeps a copy after Load returns. */
typedef struct PluginInfo {
    CallHeader header;
    uint32_t id;              /* unique among loaded plugins; 0x60000 opens first */
    uint32_t masks[9];        /* subscription masks: masks[k] serves class bit
                                 1 << k (k = 0..7), masks[8] class bit 0x400;
                                 masks[5] is also the closing key: plugins close
                                 in descending unsigned order of it */
    uint32_t reserved1;
    uint8_t usesIoctlThread;  /* nonzero: IOCTL code 1 on a thread of its own at load */
    uint8_t reserved2;
    uint8_t takesReads;       /* nonzero: bus requests reach the plugin's Read */
    uint8_t takesWrites;      /* nonzero: matching messages reach the plugin's Write */
    uint32_t reserved3;
    int32_t error;            /* nonzero: the load failed even if Load returned 0 */
} PluginInfo;

/* ---- Open, Close, Unload ---------------------------------------------- */

typedef struct OpenRequest {    /* {20, 1, 0, 0, 0} */
    CallHeader header;
    uint32_t reserved[3];
} OpenRequest;

typedef struct OpenResponse {   /* {16, 1, 0, 0}; not read by the core */
    CallHeader header;
    uint32_t reserved[2];
} OpenResponse;

typedef struct CloseRequest {   /* {12, 1, 0} */
    CallHeader header;
    uint32_t reserved;
} CloseRequest;

typedef struct CloseResponse {  /* {12, 1, 0}; not read by the core */
    CallHeader header;
    uint32_t reserved;
} CloseResponse;

typedef struct UnloadRequest {  /* {8, 1} */
    CallHeader header;
} UnloadRequest;

typedef struct UnloadResponse { /* {12, 1, 0}; not read by the core */
    CallHeader header;
    uint32_t reserved;
} UnloadResponse;

/* ---- The bus: posting through CoreCallback ----------------------------- */

/* Bits of BusMessage.flags. Class bits 0..7 are 0x01..0x80, class bit 8 is
 * 0x400; class bit k selects PluginInfo.masks[k]. */
enum BusFlags {
    NotifyOthers = 0x100,  /* IOCTL code 2 to every plugin but the sender */
    Release = 0x200,       /* whole word: the sender lets go of `data` */
    ClassBit8 = 0x400,     /* class bit 8, served by masks[8] */
    NotifyAll = 0x800,     /* IOCTL code 3 to every plugin */
    Cancel = 0x1000        /* whole word, with source 0: cancel requestId */
};

/* A message with a nonzero source, class bit 0x01 and this type bit is a
 * gated video frame: the bus admits a source's frames only from a key frame
 * on, and at most 766 non-key frames after each key frame. */
#define ORV_VIDEO_TYPE_BIT 0x01000000u
/* Index of the key-frame byte in BusMessage.details (offset 50 on 32-bit);
 * the value 1 marks a key frame. */
#define ORV_KEYFRAME_INDEX 18

/* The message record: the poster fills it and calls CoreCallback with it and
 * a PostResult. The bus copies the record and the payload once; the poster's
 * buffers are free again when CoreCallback returns.
 *   source 0 with flags Cancel: cancel requestId;
 *   source 0 otherwise:         a request, served by subscribers' Read;
 *   flags == Release:           let go of a payload kept with `retain`;
 *   otherwise:                  an ordinary post, delivered by dispatch;
 *                               a nonzero requestId from a Read call thread
 *                               makes it a reply to that request. */
typedef struct BusMessage {
    CallHeader header;        /* {184, 1} on 32-bit */
    uint32_t dataSize;        /* payload length in bytes */
    void* data;               /* payload, may be null */
    uint32_t source;          /* sender's plugin ID; 0x80000000 is the core */
    uint32_t requestId;       /* 0 = none */
    uint32_t flags;           /* BusFlags and class bits */
    uint32_t type;            /* message type; bit 24 marks video */
    uint8_t details[152];     /* message-specific, carried unchanged to Write */
} BusMessage;

/* Response of CoreCallback: the core writes `result` only. */
typedef struct PostResult {
    CallHeader header;        /* {12, 1} */
    int32_t result;           /* PostResults */
} PostResult;

enum PostResults {
    PostAccepted = 0,         /* queued, released, cancelled or requested */
    PostReplyRefused = 1,     /* reply cancelled, or not from a Read call thread */
    PostBusStopped = 2,       /* the core is stopping (or not started): nothing
                                 was queued and no Read call was started */
    PostNoStream = 3,         /* gated frame: no key frame since the stream closed */
    PostStreamOverrun = 4,    /* gated frame: more than 766 non-key frames; stream closed */
    PostThrottled = 5,        /* gated frame: memory throttling; stream closed */
    PostNoMemory = -1         /* the payload could not be copied */
};

/* ---- Write: delivery of a matching message on the dispatch thread ------ */

typedef struct DeliveryBlock {
    CallHeader header;        /* {192, 1} on 32-bit */
    uint32_t code;            /* 0 */
    uint8_t ownThread;        /* 0: the call runs on the dispatch thread */
    uint8_t padding[3];
    uint32_t dataSize;        /* from here on: the message from its dataSize on */
    void* data;               /* the bus's copy, shared by every receiver */
    uint32_t source;
    uint32_t requestId;
    uint32_t flags;
    uint32_t type;
    uint8_t details[152];
} DeliveryBlock;

typedef struct DeliveryReply {
    CallHeader header;        /* {24, 1}, zeroed before the call */
    uint32_t reserved[3];
    uint32_t retain;          /* nonzero: the plugin keeps `data` and posts a
                                 Release for it later */
} DeliveryReply;

/* ---- IOCTL: notices (codes 2, 3) and the load-time call (code 1) ------- */

enum IoctlCodes {
    IoctlLoadThread = 1,      /* at load, on a thread of its own; no payload */
    IoctlNotifyOthers = 2,    /* a NotifyOthers message from another sender */
    IoctlNotifyAll = 3        /* a NotifyAll message */
};

/* Payload reference nested in NoticeBlock: {16, 1, dataSize, data} on 32-bit;
 * {8, 1} with no payload for the load-time call. */
typedef struct DataRef {
    CallHeader header;
    uint32_t dataSize;
    void* data;
} DataRef;

typedef struct NoticeBlock {
    CallHeader header;        /* {28, 1} on 32-bit */
    uint32_t code;            /* IoctlCodes */
    DataRef payload;          /* only the payload travels with a notice */
} NoticeBlock;

typedef struct NoticeReply {
    CallHeader header;        /* {28, 1}, zeroed before the call */
    uint32_t code;            /* same as the request */
    uint32_t reserved;
    uint32_t retain;          /* nonzero: the plugin keeps the payload */
    CallHeader trailer;       /* {8, 1}, no body */
} NoticeReply;

/* ---- Read: a bus request (or the start-up read) on a call thread ------- */

typedef struct ReadRequest {
    CallHeader header;        /* {28, 1} on 32-bit */
    uint32_t code;            /* 0 */
    uint8_t ownThread;        /* 1: the call runs on a thread of its own */
    uint8_t padding[3];
    uint32_t dataSize;        /* 0 when there is no payload */
    void* data;               /* a private copy, freed when Read returns */
    uint32_t requestId;       /* 0 when none: replies are then refused */
} ReadRequest;

typedef struct ReadReply {
    CallHeader header;        /* {20, 1}, at the start of a 64-byte zeroed area */
    uint32_t reserved[3];
} ReadReply;

/* ---- Identities and symbols -------------------------------------------- */

#define ORV_CORE_ID 0x80000000u      /* the core's own source and holder ID */
/* Read and load-time IOCTL calls run on threads with a stack of this many
 * bytes: keep large buffers off the stack there. */
#define ORV_CALL_THREAD_STACK_SIZE (256u * 1024u)
#define ORV_FIRST_PLUGIN_ID 0x60000u /* opened before every other plugin */
#define ORV_ENTRY_POINT_COUNT 8

/* ---- Layout pins ------------------------------------------------------- */

#ifdef __cplusplus
#define ORV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ORV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define ORV_PIN(type, field, off) \
    ORV_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

ORV_STATIC_ASSERT(sizeof(CallHeader) == 8, "CallHeader size");
ORV_STATIC_ASSERT(sizeof(PluginInfo) == 64, "PluginInfo size");
ORV_PIN(PluginInfo, id, 8);
ORV_PIN(PluginInfo, masks, 12);
ORV_PIN(PluginInfo, masks[5], 32);
ORV_PIN(PluginInfo, usesIoctlThread, 52);
ORV_PIN(PluginInfo, takesReads, 54);
ORV_PIN(PluginInfo, takesWrites, 55);
ORV_PIN(PluginInfo, error, 60);
ORV_STATIC_ASSERT(sizeof(OpenRequest) == 20, "OpenRequest size");
ORV_STATIC_ASSERT(sizeof(OpenResponse) == 16, "OpenResponse size");
ORV_STATIC_ASSERT(sizeof(CloseRequest) == 12, "CloseRequest size");
ORV_STATIC_ASSERT(sizeof(CloseResponse) == 12, "CloseResponse size");
ORV_STATIC_ASSERT(sizeof(UnloadRequest) == 8, "UnloadRequest size");
ORV_STATIC_ASSERT(sizeof(UnloadResponse) == 12, "UnloadResponse size");
ORV_STATIC_ASSERT(sizeof(PostResult) == 12, "PostResult size");
ORV_PIN(PostResult, result, 8);
ORV_STATIC_ASSERT(sizeof(DeliveryReply) == 24, "DeliveryReply size");
ORV_PIN(DeliveryReply, retain, 20);
ORV_STATIC_ASSERT(sizeof(NoticeReply) == 28, "NoticeReply size");
ORV_PIN(NoticeReply, code, 8);
ORV_PIN(NoticeReply, retain, 16);
ORV_PIN(NoticeReply, trailer, 20);
ORV_STATIC_ASSERT(sizeof(ReadReply) == 20, "ReadReply size");

#if defined(__i386__)
/* The reference layout, byte for byte. */
ORV_STATIC_ASSERT(sizeof(void*) == 4, "32-bit pointers");
ORV_STATIC_ASSERT(sizeof(LoadRequest) == 16, "LoadRequest size");
ORV_PIN(LoadRequest, coreHandle, 8);
ORV_PIN(LoadRequest, callback, 12);
ORV_STATIC_ASSERT(sizeof(BusMessage) == 184, "BusMessage size");
ORV_PIN(BusMessage, dataSize, 8);
ORV_PIN(BusMessage, data, 12);
ORV_PIN(BusMessage, source, 16);
ORV_PIN(BusMessage, requestId, 20);
ORV_PIN(BusMessage, flags, 24);
ORV_PIN(BusMessage, type, 28);
ORV_PIN(BusMessage, details, 32);
ORV_PIN(BusMessage, details[ORV_KEYFRAME_INDEX], 50);
ORV_STATIC_ASSERT(sizeof(DeliveryBlock) == 192, "DeliveryBlock size");
ORV_PIN(DeliveryBlock, code, 8);
ORV_PIN(DeliveryBlock, ownThread, 12);
ORV_PIN(DeliveryBlock, dataSize, 16);
ORV_PIN(DeliveryBlock, data, 20);
ORV_PIN(DeliveryBlock, source, 24);
ORV_PIN(DeliveryBlock, requestId, 28);
ORV_PIN(DeliveryBlock, flags, 32);
ORV_PIN(DeliveryBlock, type, 36);
ORV_PIN(DeliveryBlock, details, 40);
ORV_STATIC_ASSERT(sizeof(DataRef) == 16, "DataRef size");
ORV_STATIC_ASSERT(sizeof(NoticeBlock) == 28, "NoticeBlock size");
ORV_PIN(NoticeBlock, code, 8);
ORV_PIN(NoticeBlock, payload, 12);
ORV_PIN(NoticeBlock, payload.dataSize, 20);
ORV_PIN(NoticeBlock, payload.data, 24);
ORV_STATIC_ASSERT(sizeof(ReadRequest) == 28, "ReadRequest size");
ORV_PIN(ReadRequest, ownThread, 12);
ORV_PIN(ReadRequest, dataSize, 16);
ORV_PIN(ReadRequest, data, 20);
ORV_PIN(ReadRequest, requestId, 24);
#elif defined(__x86_64__)
/* The same structs with 8-byte pointers and natural alignment. */
ORV_STATIC_ASSERT(sizeof(LoadRequest) == 24, "LoadRequest size");
ORV_PIN(LoadRequest, callback, 16);
ORV_STATIC_ASSERT(sizeof(BusMessage) == 192, "BusMessage size");
ORV_PIN(BusMessage, data, 16);
ORV_PIN(BusMessage, source, 24);
ORV_PIN(BusMessage, details, 40);
ORV_STATIC_ASSERT(sizeof(DeliveryBlock) == 200, "DeliveryBlock size");
ORV_PIN(DeliveryBlock, data, 24);
ORV_STATIC_ASSERT(sizeof(DataRef) == 24, "DataRef size");
ORV_STATIC_ASSERT(sizeof(NoticeBlock) == 40, "NoticeBlock size");
ORV_PIN(NoticeBlock, payload, 16);
ORV_STATIC_ASSERT(sizeof(ReadRequest) == 40, "ReadRequest size");
ORV_PIN(ReadRequest, data, 24);
ORV_PIN(ReadRequest, requestId, 32);
#endif

#undef ORV_PIN

#ifdef __cplusplus
}
#endif

#endif /* ORVPLUGIN_H */
