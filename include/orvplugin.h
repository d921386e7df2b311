/*
 * orvplugin.h - the binary interface between orvserver and its plugins, and
 * the plugin author's reference: read it top to bottom. The sections follow
 * a plugin's life; each block says its size, who fills it and what the core
 * does with it. Everything a plugin relies on is here: the calls and their
 * order, the blocks, the bus rules, the IDs to keep clear of, and the
 * messages the core itself posts.
 *
 * A plugin is a shared library named *.so in the plugins/ folder beside the
 * orvserver executable. It exports up to eight functions, all of the one
 * EntryPoint shape, under these undecorated names (declare them with
 * ORV_ENTRY):
 *
 *     Load  Unload  Open  Close  Read  Write  Seek  IOCTL
 *
 * Only Load is required: a call whose entry point is missing is skipped.
 * Seek is looked up but never called.
 *
 * Every call passes two blocks: a request that the callee reads and a
 * response that the callee fills. Both belong to the caller and live only
 * for the duration of the call: a callee that wants to keep data copies it
 * (the one exception is a payload kept with `retain`, see Write). Every block
 * starts with a CallHeader; whoever sends a block sets `size` to its byte
 * size and `version`, and zeroes every byte it does not name.
 *
 * The reference layout is 32-bit x86 (little-endian, 4-byte pointers); every
 * size and offset is pinned for it by the static asserts at the end of the
 * file. A 64-bit build uses the same structs with 8-byte pointers and
 * natural alignment; `size` always carries the real sizeof. Sizes below
 * read "32-bit/64-bit" where the two differ.
 *
 * The calls in the order of a plugin's life (request -> response, bytes):
 *   Load    LoadRequest 16/24     -> PluginInfo 64      main thread
 *   IOCTL   NoticeBlock 28/40     -> NoticeReply 28     code 1: own thread, if asked
 *   Open    OpenRequest 20        -> OpenResponse 16    main thread
 *   Write   DeliveryBlock 192/200 -> DeliveryReply 24   the dispatch thread
 *   IOCTL   NoticeBlock 28/40     -> NoticeReply 28     codes 2, 3: the dispatch thread
 *   Read    ReadRequest 28/40     -> ReadReply 20       a thread per call: the
 *                                                       start-up Read, and one
 *                                                       per matching request
 *   Close   CloseRequest 12       -> CloseResponse 12   main thread
 *   Unload  UnloadRequest 8       -> UnloadResponse 12  main thread
 * and, from the moment Load is entered until Unload returns, on any thread:
 *   CoreCallback  BusMessage 184/192 -> PostResult 12
 *
 * Load, Open, Close and Unload come one plugin at a time. The load-time
 * IOCTL (code 1) is the only call that may begin before Open: right after
 * the plugin's own Load returns. Everything else begins after the last Open:
 * Write and the notice IOCTLs, the start-up Read, and the Read calls of
 * requests (a request posted before then is held, see Read). Write and the
 * notice IOCTLs end before the first Close. Read and the load-time IOCTL
 * overlap each other, the dispatch thread and the plugin's own threads, and
 * may still be running during Close and Unload.
 *
 * Plain C (C99 or later, C++11 or later): include it from C or C++.
 */
#ifndef ORVPLUGIN_H
#define ORVPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this interface as a whole: the entry point names and shape,
 * every block layout, the flags, match words and result codes, and the call
 * rules written here. Raised when any of them changes in a way an existing
 * plugin would notice. It travels in no block (a block carries only its own
 * CallHeader.version); check it when building a plugin:
 *     #if ORV_ABI_VERSION != 1
 *     #error "written for plugin ABI 1"
 *     #endif */
#define ORV_ABI_VERSION 1

/* The one shape of every entry point and of CoreCallback. The core examines
 * the result of Load only:
 *   Load          0 = success; anything else fails the load (see PluginInfo)
 *   Open          recorded by the core; changes nothing else
 *   Read, Write, IOCTL, Close, Unload
 *                 ignored (Write and the notice IOCTLs answer through
 *                 `retain` in their response instead)
 *   CoreCallback  always 0; the outcome is in PostResult.result */
typedef int32_t (*EntryPoint)(void* request, void* response);

/* Declares an entry point in a plugin: ORV_ENTRY Load(void* rq, void* rs) */
#ifdef __cplusplus
#define ORV_ENTRY extern "C" __attribute__((visibility("default"))) int32_t
#else
#define ORV_ENTRY __attribute__((visibility("default"))) int32_t
#endif

#define ORV_ENTRY_POINT_COUNT 8

/* Opens every block. */
typedef struct CallHeader {
    uint32_t size;    /* byte size of the whole block */
    uint32_t version; /* layout version: 1, or 2 for LoadRequest */
} CallHeader;

/* ---- Load: once per library, main thread -------------------------------- */

/* Request of Load, filled by the core: {16/24, 2, coreHandle, callback}. */
typedef struct LoadRequest {
    CallHeader header;
    void* coreHandle;     /* opaque; never passed back */
    EntryPoint callback;  /* CoreCallback: keep it to post on the bus (see
                             Posting); usable until Unload returns */
} LoadRequest;

/* Number of subscription masks: one per class bit (see Posting). */
#define ORV_CLASS_COUNT 9

/* Response of Load, filled by the plugin. The core zeroes all 64 bytes, sets
 * {64, 1}, calls Load and keeps a copy when Load returns; later changes to
 * the block have no effect.
 *
 * Load succeeds when it returns 0 and leaves `error` 0. Otherwise the core
 * logs "plugin %s load returned %d error %d" and unmaps the library without
 * calling Unload: a failing Load cleans up (stops its threads) first. A
 * library whose `id` is already loaded is refused with the warning
 * "plugin %s ID 0x%08lX already loaded"; it gets Unload, then is unmapped.
 * A library reporting ORV_CORE_ID as its `id` is refused like a failed
 * Load (no Unload). A library already loaded under another name in the
 * folder (a symbolic or hard link to it) is refused before any call: one
 * library is one plugin. */
typedef struct PluginInfo {
    CallHeader header;
    uint32_t id;              /* see Plugin IDs below: the `source` of the
                                 plugin's posts and of its Releases */
    uint32_t masks[ORV_CLASS_COUNT];
                              /* subscription masks: masks[k] serves class
                                 bit ORV_CLASS_BIT(k): 1 << k for k = 0..7,
                                 0x400 for k = 8 (see Subscribing);
                                 masks[5] is also the closing key: plugins
                                 close in descending unsigned order of it,
                                 ties in no set order */
    uint32_t reserved1;       /* ignored */
    uint8_t usesIoctlThread;  /* nonzero: IOCTL code 1 on a thread of its own,
                                 right after Load returns (see IOCTL) */
    uint8_t reserved2;        /* ignored */
    uint8_t takesReads;       /* nonzero: the start-up Read, and matching bus
                                 requests, reach Read (see Read) */
    uint8_t takesWrites;      /* nonzero: matching messages reach Write */
    uint32_t reserved3;       /* ignored */
    int32_t error;            /* nonzero: the load failed even if Load returned 0 */
} PluginInfo;

/* Plugin IDs. PluginInfo.id names the plugin everywhere: the `source` of its
 * posts, the holder named by its Releases, its entry in the core's module
 * report (as a signed decimal) and in log lines ("0x%08lX"). There is no
 * registry of IDs. Choose one fixed value, the same in every run and on
 * every server (other plugins, bridges and operators know a plugin by it),
 * for instance your own 16-bit prefix in the top half and a number per
 * plugin in the bottom half, and keep clear of:
 *   0                    not an ID: a post with source 0 is a request or a
 *                        cancel, never a message from you;
 *   ORV_CORE_ID          the core's own source and holder ID; a library
 *                        reporting it is refused;
 *   ORV_IMPORT_FIRST_ID .. ORV_IMPORT_LAST_ID
 *                        the sources that the MQTT bridge gives, one per
 *                        remote source, to the messages it imports from
 *                        other servers (its default import_ids range; an
 *                        operator who sets another range keeps that one
 *                        free of local IDs, and the bridge warns about a
 *                        local plugin inside it);
 *   ORV_FIRST_PLUGIN_ID  taken only by the plugin that must be opened
 *                        before all others (see Open);
 *   ORV_MQTT_BRIDGE_ID   the MQTT bridge's own ID unless configured,
 *   ORV_STATUS_HTTP_ID   the status plugin's (bridges/status-http), and
 *                        0x00010001 .. 0x00010003, the example plugins.
 * Two libraries with one ID are never both loaded (see above): the clash
 * shows at start, in the log. */
#define ORV_CORE_ID 0x80000000u          /* the core's own source and holder
                                            ID: no plugin may use it */
#define ORV_FIRST_PLUGIN_ID 0x60000u     /* placed first in the table: opened
                                            first */
#define ORV_IMPORT_FIRST_ID 0x7F000000u  /* the MQTT bridge's default range */
#define ORV_IMPORT_LAST_ID 0x7F00FFFFu   /* of imported sources, inclusive */
#define ORV_MQTT_BRIDGE_ID 0x000A0001u   /* the MQTT bridge's default ID */
#define ORV_STATUS_HTTP_ID 0x000A0002u   /* the status plugin's ID */

/* ---- Open: once per plugin after all are loaded, main thread ------------
 *
 * In table order: ORV_FIRST_PLUGIN_ID first, the others in the order the
 * folder listed them. The result is recorded and changes nothing else: a
 * plugin whose Open failed still gets messages and is closed and unloaded.
 * Messages posted from Load, Open and the load-time IOCTL wait in the queue
 * and are delivered once all plugins are open; requests posted meanwhile
 * are held until then (see Read).
 */

typedef struct OpenRequest {    /* {20, 1, 0, 0, 0}, filled by the core */
    CallHeader header;
    uint32_t reserved[3];
} OpenRequest;

typedef struct OpenResponse {   /* {16, 1, 0, 0}; not read by the core */
    CallHeader header;
    uint32_t reserved[2];
} OpenResponse;

/* ---- Posting: CoreCallback, any thread ----------------------------------
 *
 * Fill a BusMessage (zero what you do not set) and a PostResult, and call
 * the `callback` of your LoadRequest with them. The bus copies the record
 * and the payload, so your buffers are free again when the call returns;
 * you hold nothing of your own posts and release nothing for them. The call
 * returns at once, except for a reply with a payload (see Read). */

/* Bits of BusMessage.flags. Class bits 0..7 are 0x01..0x80, class bit 8 is
 * 0x400 (ORV_CLASS_BIT(k)); class bit k selects the receivers' masks[k]. A
 * message may carry several class bits; one match is enough. Other bits are
 * ignored. */
enum BusFlags {
    NotifyOthers = 0x100,  /* IOCTL code 2 to every plugin but the sender,
                              whatever its masks */
    Release = 0x200,       /* whole word: the sender lets go of `data` */
    ClassBit8 = 0x400,     /* class bit 8, served by masks[8] */
    NotifyAll = 0x800,     /* IOCTL code 3 to every plugin */
    Cancel = 0x1000        /* whole word, with source 0: cancel requestId */
};

/* The class bit served by masks[k], k = 0 .. ORV_CLASS_COUNT - 1. */
#define ORV_CLASS_BIT(k) ((uint32_t)((k) == 8 ? 0x400u : 1u << (k)))
/* Every class bit: 0x01..0x80 and 0x400. */
#define ORV_CLASS_BITS 0x4FFu

/* Video frames. A message is a video frame when its flags carry class bit
 * 0x01 (ORV_VIDEO_CLASS_BIT, served by masks[ORV_VIDEO_CLASS]) and its type
 * carries ORV_VIDEO_TYPE_BIT, both together: test with ORV_IS_VIDEO_FRAME.
 * The type bit alone makes no frame: the core's own message types carry it
 * too (see The core's own messages), on other class bits. By convention the
 * low 24 bits of a frame's type name its codec.
 *
 * Every frame from a nonzero source is gated: per source, the bus admits
 * frames only from a key frame on, and at most ORV_MAX_NON_KEY_FRAMES
 * non-key frames after each key frame (results 3, 4, 5 below); a refused
 * stream restarts at its next key frame. The byte
 * details[ORV_KEYFRAME_INDEX] (offset 50 on 32-bit) marks a key frame with
 * the value 1; any other value is a non-key frame. */
#define ORV_VIDEO_CLASS 0
#define ORV_VIDEO_CLASS_BIT ORV_CLASS_BIT(ORV_VIDEO_CLASS)
#define ORV_VIDEO_TYPE_BIT 0x01000000u
#define ORV_KEYFRAME_INDEX 18
#define ORV_MAX_NON_KEY_FRAMES 766
#define ORV_IS_VIDEO_FRAME(flags, type)                        \
    ((((uint32_t)(flags) & ORV_VIDEO_CLASS_BIT) != 0u)      \
     && (((uint32_t)(type) & ORV_VIDEO_TYPE_BIT) != 0u))
#define ORV_IS_KEY_FRAME(details) ((details)[ORV_KEYFRAME_INDEX] == 1)

/* The message record, filled by the poster. The first rule that holds
 * decides what CoreCallback does with it:
 *   flags == Release:         let go of a kept payload (see Write);
 *   source != 0:              an ordinary post: queued, then delivered
 *                             through Write and the notice IOCTLs; with a
 *                             nonzero requestId it is a reply (see Read);
 *   flags == Cancel:          (source 0) cancel requestId: replies to it are
 *                             refused until a new request reuses the ID
 *                             (the core keeps the 65,536 most recently
 *                             cancelled IDs; older ones are forgotten);
 *   otherwise:                (source 0) a request: starts a Read call in
 *                             every plugin subscribed to it; nothing queued.
 * `header` is not checked. */
typedef struct BusMessage {
    CallHeader header;        /* {184, 1} on 32-bit, {192, 1} on 64-bit */
    uint32_t dataSize;        /* payload length in bytes */
    void* data;               /* payload, may be null; null or dataSize 0
                                 means no payload */
    uint32_t source;          /* your PluginInfo.id; 0 for a request or a
                                 cancel; ORV_CORE_ID on the core's messages */
    uint32_t requestId;       /* 0 = none; leave it 0 on ordinary posts: a
                                 nonzero ID makes a post a reply */
    uint32_t flags;           /* class bits and BusFlags */
    uint32_t type;            /* message type, matched against the masks;
                                 ORV_VIDEO_TYPE_BIT (bit 24) marks video */
    uint8_t details[152];     /* message-specific, carried unchanged to Write */
} BusMessage;

/* Response of CoreCallback: the poster sets {12, 1} (not checked); the core
 * writes `result` only. A null message answers PostNoMemory; with a null
 * response the post is made and no result is written. After the core has
 * gone, CoreCallback answers PostBusStopped. */
typedef struct PostResult {
    CallHeader header;
    int32_t result;           /* PostResults */
} PostResult;

/* PostResult.result. Release always answers 0, Cancel too unless the core
 * has no memory to record the ID (-1: nothing cancelled). A refused post is
 * dropped: nothing is queued and the bus's copy of the payload is freed.
 * Checks run in this order and the first that fails decides: the video gate
 * (3, 4, 5), the payload copy (-1), the reply (1), the bus (2, -1). */
enum PostResults {
    PostAccepted = 0,         /* queued; or released, cancelled, or the
                                 request's Read calls started (maybe none) */
    PostReplyRefused = 1,     /* a reply whose request was cancelled, or
                                 posted from another thread than a Read call
                                 serving a request */
    PostBusStopped = 2,       /* the core has not started or has begun to
                                 stop (posts from Close, from Unload and from
                                 the plugin's threads meanwhile included): no
                                 Read call was started */
    PostNoStream = 3,         /* gated frame: no key frame from this source
                                 since its stream was last closed */
    PostStreamOverrun = 4,    /* gated frame: more than 766 non-key frames
                                 since the last key frame; the stream closes */
    PostThrottled = 5,        /* gated frame: memory throttling is in force;
                                 the stream closes */
    PostNoMemory = -1         /* no memory for the payload copy (an admitted
                                 gated frame also closes its stream); for a
                                 request: the Read calls that needed a copy
                                 were not started, the others were */
};

/* ---- Subscribing: which messages reach Write and Read -------------------
 *
 * A message reaches a plugin when, for at least one class bit k set in its
 * flags, masks[k] covers the message's match word w: (w & masks[k]) == w,
 * every bit of w is in the mask. w is the type with its top byte moved one
 * bit, up for Write and down for Read; the low 24 bits stay as they are:
 *   Write (posts, replies):  type bit 24 needs mask bit 25 (bits 24..30 go
 *                            to 25..31, type bit 31 drops out)
 *   Read (requests):         type bit 24 needs mask bit 23 (bits 24..31 go
 *                            to 23..30, so type bits 23 and 24 meet)
 * Type 0 has w = 0 and matches every mask, even 0. Write also needs
 * takesWrites, Read takesReads. NotifyOthers and NotifyAll bypass the masks
 * (see Write); the start-up Read is not matched at all (see Read).
 *
 * Example: receiving video frames. A camera posts each frame with flags
 * ORV_VIDEO_CLASS_BIT (0x01) and a type with ORV_VIDEO_TYPE_BIT set and its
 * codec in the low 24 bits, say 0x01000001; ORV_WRITE_MATCH(0x01000001) is
 * 0x02000001. To take every video codec, in Load:
 *     info->masks[ORV_VIDEO_CLASS] =
 *         ORV_WRITE_MATCH(ORV_VIDEO_TYPE_BIT) | 0x00FFFFFFu;
 *     info->takesWrites = 1;
 * masks[0] because class bit 0x01 is 1 << 0; 0x02FFFFFF because mask bit 25
 * stands for type bit 24. The mask also covers types 0..0x00FFFFFF of class
 * bit 0x01, so Write checks ORV_IS_VIDEO_FRAME(rq->flags, rq->type) before
 * treating rq->data as a frame; ORV_IS_KEY_FRAME(rq->details) marks key
 * frames. Had the same type come as a request, it would need mask bit 23
 * instead: ORV_READ_MATCH(0x01000001) is 0x00800001. */
#define ORV_WRITE_MATCH(type)                              \
    ((uint32_t)((((uint32_t)(type) & 0xFF000000u) << 1) \
                | ((uint32_t)(type) & 0x00FFFFFFu)))
#define ORV_READ_MATCH(type)                               \
    ((uint32_t)((((uint32_t)(type) & 0xFF000000u) >> 1) \
                | ((uint32_t)(type) & 0x00FFFFFFu)))

/* ---- Write: delivery of a matching message, on the dispatch thread ------
 *
 * One dispatch thread takes the queued messages in order and offers each to
 * every plugin in table order, one call at a time. A plugin gets a message
 * at most once, by the first rule that applies:
 *   1. NotifyOthers, and the plugin is not the sender: IOCTL code 2;
 *   2. NotifyAll: IOCTL code 3;
 *   3. takesWrites and a mask matches (see Subscribing): Write.
 * Rules 1 and 2 ignore masks and takesWrites; a plugin without IOCTL gets
 * nothing from them.
 *
 * Write and the notice IOCTLs must not block: every later delivery, to every
 * plugin, waits for them. Posting from inside is fine (the message follows
 * the current one); waiting for a delivery, a Release or a reply is not.
 * Hand longer work to a thread of your own. The result is ignored. */

/* Request of Write, filled by the core: the message as posted, from its
 * dataSize on, behind a head of its own. */
typedef struct DeliveryBlock {
    CallHeader header;        /* {192, 1} on 32-bit, {200, 1} on 64-bit */
    uint32_t code;            /* 0 */
    uint8_t ownThread;        /* 0: the call runs on the dispatch thread */
    uint8_t padding[3];
    uint32_t dataSize;
    void* data;               /* the bus's copy of the payload, shared by
                                 every receiver: read it, never write it;
                                 valid until Write returns, or, kept with
                                 `retain`, until your Release */
    uint32_t source;
    uint32_t requestId;       /* nonzero on a reply: the request it answers */
    uint32_t flags;
    uint32_t type;
    uint8_t details[152];
} DeliveryBlock;

/* Response of Write: {24, 1}, zeroed by the core; only `retain` is read.
 *
 * Keeping a payload. Answer retain = 1 to go on using `data` after Write
 * returns; the bus then holds the payload for you until you post a Release
 * for it, from any thread:
 *     BusMessage m;                  every byte zero first
 *     m.header.size = sizeof m;
 *     m.header.version = 1;
 *     m.flags = Release;             the whole word, no other bit
 *     m.source = MY_ID;              your own PluginInfo.id
 *     m.data = kept;                 the pointer the bus delivered
 *     PostResult r = {{sizeof r, 1}, 0};
 *     callback(&m, &r);              r.result is always 0
 * The other fields are ignored. The exact rule:
 *   - Exactly one Release for each retain, once you are done with the
 *     payload; do not touch it afterwards: it is freed as soon as its last
 *     holder has let go.
 *   - Never a Release for a payload you did not keep, nor a second one for
 *     one you did. A payload's address may come back at once as another
 *     payload, and a Release names only an address and a source: a stray
 *     one drops your hold on whatever payload you then hold there (even
 *     one still being delivered to you, whose retain then keeps nothing),
 *     and the bus frees it under you. A Release that meets no hold of
 *     yours changes nothing.
 *   - `source` says whose hold ends: always put your own ID there. A
 *     Release that names another plugin's ID drops that plugin's hold, as
 *     if it had released; one that names ORV_CORE_ID drops nothing.
 *   - A Release may come before the Write that delivered the payload has
 *     returned, even from inside it: the payload stays valid until that
 *     Write returns, and a retain answered after such a Release keeps
 *     nothing.
 * Once every plugin is unloaded the core frees the payloads still held:
 * touch none after Unload. A notice payload is kept and released the same
 * way, through NoticeReply.retain. */
typedef struct DeliveryReply {
    CallHeader header;
    uint32_t reserved[3];
    uint32_t retain;          /* nonzero: the plugin keeps `data` and posts
                                 exactly one Release for it later */
} DeliveryReply;

/* ---- IOCTL: notices (codes 2, 3) and the load-time call (code 1) --------
 *
 * Notices are deliveries on the dispatch thread (see Write for who gets
 * them) and must not block either. Only the payload travels with a notice:
 * no source, flags, type or details.
 *
 * The load-time call is made once, right after a successful Load of a
 * plugin that sets usesIoctlThread, on a thread of its own, and may last as
 * long as the plugin likes: before Open, alongside everything else, through
 * Close and Unload (see there for how long the core waits). It has no
 * payload. It serves no request: posts from it are ordinary posts (requests
 * among them are held until the last Open), and its replies are refused. */

enum IoctlCodes {
    IoctlLoadThread = 1,      /* at load, on a thread of its own; no payload */
    IoctlNotifyOthers = 2,    /* a NotifyOthers message from another sender */
    IoctlNotifyAll = 3        /* a NotifyAll message */
};

/* Payload reference nested in NoticeBlock, filled by the core: for a notice
 * {16/24, 1, dataSize, data}; for the load-time call {8, 1}, then 0, null. */
typedef struct DataRef {
    CallHeader header;
    uint32_t dataSize;
    void* data;               /* the bus's copy, as DeliveryBlock.data */
} DataRef;

/* Request of IOCTL, filled by the core. */
typedef struct NoticeBlock {
    CallHeader header;        /* {28, 1} on 32-bit, {40, 1} on 64-bit */
    uint32_t code;            /* IoctlCodes */
    DataRef payload;
} NoticeBlock;

/* Response of IOCTL: zeroed and filled by the core as below; only `retain`
 * of a notice is read. */
typedef struct NoticeReply {
    CallHeader header;        /* {28, 1} */
    uint32_t code;            /* same as the request */
    uint32_t reserved;
    uint32_t retain;          /* notices: nonzero keeps the payload until
                                 your Release (see DeliveryReply) */
    CallHeader trailer;       /* {8, 1}, no body */
} NoticeReply;

/* ---- The core's own messages ---------------------------------------------
 *
 * The core posts on the bus like a plugin, through the same queue and the
 * same delivery rules: source ORV_CORE_ID, requestId 0, details all zero,
 * and a payload of narrow text without a terminating NUL (go by dataSize).
 * Everything it posts:
 *
 *   message          type                    flags            reaches
 *   module report    ORV_CORE_DOCUMENT_TYPE  NotifyOthers     every plugin
 *   memory setting   ORV_CORE_DOCUMENT_TYPE  NotifyOthers       as IOCTL code 2
 *   memory state     ORV_CORE_DOCUMENT_TYPE  class bit 0x04   Write: masks[2]
 *   text notice      ORV_CORE_TEXT_TYPE      class bit 0x40   Write: masks[6]
 *
 * (ORV_CORE_ANNOUNCE_FLAGS, ORV_CORE_MEMORY_STATE_CLASS and
 * ORV_CORE_TEXT_CLASS below.) The module report comes once, after the last
 * Open, behind what plugins posted from Load and Open; then the memory
 * setting, when the core's supervision starts; the memory state when
 * memory throttling is enabled (at that start) and whenever throttling
 * turns on or off; the text notices on those turns and when the wall clock
 * jumps by more than a second:
 *   "available system memory is low, throttling video"
 *   "available system memory ok, not throttling video"
 *   "system time changed by %d seconds"      (%d: the signed jump)
 * The documents are XML on one line, IDs as signed decimals:
 *   <?xml ?><Tessra Delta="0"><Modules><Module Name="Core" ... ID="-2147483648">
 *     <Plugin Filename="..." Opened="1" OpenCode="0" ... ID="..." />...
 *     </Module></Modules></Tessra>                           (module report)
 *   <?xml ?><Tessra Delta="0"><Memory ID="-2147483648" Throttling="1" /></Tessra>
 *                                                            (memory setting)
 *   <?xml ?><Tessra><Memory ID="-2147483648" Throttling="0" Time="1700000000" /></Tessra>
 *                                                            (memory state)
 * A notice carries its payload only, so the two notice documents are told
 * apart by their content (<Modules> or <Memory>); a plugin without IOCTL
 * gets neither. To take the memory state and the texts through Write:
 *     info->masks[ORV_CORE_MEMORY_STATE_CLASS] |=
 *         ORV_WRITE_MATCH(ORV_CORE_DOCUMENT_TYPE);
 *     info->masks[ORV_CORE_TEXT_CLASS] |= ORV_WRITE_MATCH(ORV_CORE_TEXT_TYPE);
 *     info->takesWrites = 1;
 * Both types carry ORV_VIDEO_TYPE_BIT, so a mask that takes every video
 * type on class bit 0x04 or 0x40 takes them too; none of them is a video
 * frame (no class bit 0x01). The core never keeps or releases a payload. */
#define ORV_CORE_DOCUMENT_TYPE 0x01000010u   /* an XML document */
#define ORV_CORE_TEXT_TYPE 0x01000002u       /* a text notice */
/* The flags of the module report and the memory setting. */
#define ORV_CORE_ANNOUNCE_FLAGS ((uint32_t)NotifyOthers)
#define ORV_CORE_MEMORY_STATE_CLASS 2        /* masks[2], class bit 0x04 */
#define ORV_CORE_TEXT_CLASS 6                /* masks[6], class bit 0x40 */

/* Stack size of the threads that make Read and load-time IOCTL calls. */
#define ORV_CALL_THREAD_STACK_SIZE (256u * 1024u)

/* ---- Read: the start-up Read and bus requests, each on a thread of its own
 *
 * Every Read call runs on a call thread of its own that makes that one call
 * and ends with it. Read may take as long as it likes and may run on
 * several threads at once. The result is ignored. Call threads (Read and the
 * load-time IOCTL) have a stack of ORV_CALL_THREAD_STACK_SIZE bytes: keep
 * large buffers off it. When the system cannot create a call thread, that
 * Read is not made (a warning is logged); a call thread that finds no
 * memory to record itself skips its Read as well.
 *
 * The start-up Read. Once all plugins are open and the dispatch thread
 * runs, the core starts one Read for every plugin with takesReads and a
 * Read entry point, whatever its masks: no payload (dataSize 0, data null)
 * and requestId 0, so posts from it are ordinary posts and its replies are
 * refused. It is the place for a plugin's own long-running work; make it
 * return when Close comes.
 *
 * Requests. A request is a BusMessage with source 0 (and flags neither
 * Release nor Cancel). For every plugin with takesReads and a Read entry
 * point whose masks cover the request's Read match word (see Subscribing),
 * the core starts a Read call; the poster does not wait. A request posted
 * before every plugin is open (from Load, Open or a load-time IOCTL) is
 * held and started, in posting order, after the last Open; its post answers
 * at once. Only the payload and requestId travel with a request. When a
 * call thread cannot be created, the requester's post answers PostNoMemory
 * and the other readers still get theirs.
 *
 * Replies. While a Read serves a request with a nonzero requestId, a post
 * from its thread with a nonzero source and a nonzero requestId is a reply:
 * an ordinary message, delivered through Write by the Write match word
 * (the requester subscribes to it like to any message; DeliveryBlock
 * carries the requestId). Any uncancelled ID is accepted. A reply is refused
 * with PostReplyRefused from any other thread, and once the requester has
 * cancelled (source 0, flags Cancel, the requestId).
 *
 * A reply with a payload blocks in CoreCallback until the previous reply
 * payload of the same Read call has been delivered to all its receivers
 * and released by every one that kept it. The first passes at once and
 * replies without a payload never wait, so a Read has at most one reply
 * payload in flight. Never make that release depend on the Read itself
 * (kept by your Write, released from your Read): the Read would wait for
 * good. */

/* Request of Read, filled by the core. */
typedef struct ReadRequest {
    CallHeader header;        /* {28, 1} on 32-bit, {40, 1} on 64-bit */
    uint32_t code;            /* 0 */
    uint8_t ownThread;        /* 1: the call runs on a thread of its own */
    uint8_t padding[3];
    uint32_t dataSize;        /* 0 when there is no payload */
    void* data;               /* a private copy of the request's payload, or
                                 null; freed when Read returns: copy what
                                 you keep */
    uint32_t requestId;       /* 0 when none (always for the start-up Read):
                                 replies are then refused */
} ReadRequest;

/* Response of Read: {20, 1}, at the start of a zeroed 64-byte area that the
 * plugin may fill; the core never reads it. */
typedef struct ReadReply {
    CallHeader header;
    uint32_t reserved[3];
} ReadReply;

/* ---- Close and Unload: at stop, main thread ------------------------------
 *
 * The stop runs in this order:
 *   1. The bus closes: posts are refused with PostBusStopped (Release and
 *      Cancel still answer 0), requests start no Read, and a Read or
 *      load-time IOCTL whose thread has not yet entered its plugin never
 *      enters it.
 *   2. The dispatch thread delivers every message accepted before, and ends.
 *   3. Close, for every plugin, in descending unsigned order of masks[5].
 *   4. Unload, for every plugin in the same order. After each Unload the
 *      core waits for the plugin's Read and load-time IOCTL calls to
 *      return, then unmaps the library.
 * Read and load-time IOCTL calls already running are not interrupted: they
 * may still run during Close and Unload, so make them return when Close
 * comes. The core waits for them 5 seconds at most, once for all plugins
 * together, counted from the start of step 4. A plugin still inside a call
 * after that keeps its library mapped, and the core logs "plugin %s did not
 * return from a call in time; its library stays loaded". The results of
 * Close and Unload are ignored.
 *
 * A Write or notice IOCTL that does not return within 5 seconds is logged
 * ("plugin %s has not returned from Write for %d s"). If one is still
 * running when the stop comes to step 2, the stop waits 5 seconds for it,
 * then leaves the dispatch thread behind ("... the dispatch thread is left
 * behind and every library stays loaded"): the messages still queued are
 * not delivered, Close and Unload run, and no library is unmapped. */

typedef struct CloseRequest {   /* {12, 1, 0}, filled by the core */
    CallHeader header;
    uint32_t reserved;
} CloseRequest;

typedef struct CloseResponse {  /* {12, 1, 0}; not read by the core */
    CallHeader header;
    uint32_t reserved;
} CloseResponse;

typedef struct UnloadRequest {  /* {8, 1}, filled by the core */
    CallHeader header;
} UnloadRequest;

typedef struct UnloadResponse { /* {12, 1, 0}; not read by the core */
    CallHeader header;
    uint32_t reserved;
} UnloadResponse;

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

/* The match words of the subscription example. */
ORV_STATIC_ASSERT(ORV_WRITE_MATCH(ORV_VIDEO_TYPE_BIT) == 0x02000000u,
                  "Write: type bit 24 needs mask bit 25");
ORV_STATIC_ASSERT(ORV_READ_MATCH(ORV_VIDEO_TYPE_BIT) == 0x00800000u,
                  "Read: type bit 24 needs mask bit 23");
ORV_STATIC_ASSERT(ORV_WRITE_MATCH(0x01000001u) == 0x02000001u,
                  "Write match word of a video type");

/* The class bits, video frames, reserved IDs and the core's own messages. */
ORV_STATIC_ASSERT(ORV_CLASS_BIT(0) == 0x01u && ORV_CLASS_BIT(7) == 0x80u
                  && ORV_CLASS_BIT(8) == (uint32_t)ClassBit8, "class bits");
ORV_STATIC_ASSERT((ORV_CLASS_BIT(0) | ORV_CLASS_BIT(1) | ORV_CLASS_BIT(2)
                   | ORV_CLASS_BIT(3) | ORV_CLASS_BIT(4) | ORV_CLASS_BIT(5)
                   | ORV_CLASS_BIT(6) | ORV_CLASS_BIT(7) | ORV_CLASS_BIT(8))
                  == ORV_CLASS_BITS, "every class bit");
ORV_STATIC_ASSERT(ORV_VIDEO_CLASS_BIT == 0x01u, "video frames: class bit 0x01");
ORV_STATIC_ASSERT(ORV_CLASS_BIT(ORV_CORE_MEMORY_STATE_CLASS) == 0x04u
                  && ORV_CLASS_BIT(ORV_CORE_TEXT_CLASS) == 0x40u,
                  "class bits of the core's messages");
ORV_STATIC_ASSERT((ORV_CORE_DOCUMENT_TYPE & ORV_VIDEO_TYPE_BIT) != 0
                  && (ORV_CORE_TEXT_TYPE & ORV_VIDEO_TYPE_BIT) != 0,
                  "the core's types carry the video type bit");
ORV_STATIC_ASSERT(!ORV_IS_VIDEO_FRAME(ORV_CORE_ANNOUNCE_FLAGS, ORV_CORE_DOCUMENT_TYPE)
                  && !ORV_IS_VIDEO_FRAME(ORV_CLASS_BIT(ORV_CORE_MEMORY_STATE_CLASS),
                                         ORV_CORE_DOCUMENT_TYPE)
                  && !ORV_IS_VIDEO_FRAME(ORV_CLASS_BIT(ORV_CORE_TEXT_CLASS),
                                         ORV_CORE_TEXT_TYPE),
                  "no message of the core is a video frame");
ORV_STATIC_ASSERT(ORV_IMPORT_FIRST_ID <= ORV_IMPORT_LAST_ID
                  && ORV_IMPORT_FIRST_ID != 0u
                  && (ORV_CORE_ID < ORV_IMPORT_FIRST_ID || ORV_CORE_ID > ORV_IMPORT_LAST_ID)
                  && (ORV_FIRST_PLUGIN_ID < ORV_IMPORT_FIRST_ID
                      || ORV_FIRST_PLUGIN_ID > ORV_IMPORT_LAST_ID)
                  && (ORV_MQTT_BRIDGE_ID < ORV_IMPORT_FIRST_ID
                      || ORV_MQTT_BRIDGE_ID > ORV_IMPORT_LAST_ID),
                  "the import range keeps clear of the other reserved IDs");

#undef ORV_PIN

#ifdef __cplusplus
}
#endif

#endif /* ORVPLUGIN_H */
