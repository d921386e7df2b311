// SourceMap: gives each (remote node, remote source) pair a local source
// ID of its own from the configured range, so that the bus's stream gate
// and the receivers keep remote streams apart and never take them for
// local ones. IDs of local plugins (from the module report) and the
// bridge's own ID are never handed out.
//
// It also holds the import limits, whatever the broker lets through: the
// allowed nodes, how many IDs one node may hold, how many messages a
// second a node may send, how long a node name may be and how much memory
// the table may take in all (node names included). A pair not seen for
// `idle` gives its ID back (expire()), so that the range is never used up
// for good. Every cost is accounted in bytes(): a node costs its name plus
// kNodeCost, a pair kPairCost.
//
// Not thread-safe: the bridge guards it with its lock. Time is passed in,
// so that the limits are testable without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct ImportLimits {
    std::set<std::string> nodes;      // the allowed nodes; empty: any node
    size_t idsPerNode = 0;            // 0: half of the range (at least 1)
    uint32_t ratePerNode = 2500;      // messages a second (100 cameras at 25 fps), one second's burst
    size_t maxNameBytes = 64;         // the longest node name
    size_t maxBytes = 8u << 20;       // the whole table, see bytes()
    std::chrono::seconds idle{300};   // a pair unused this long gives its ID back
};

class SourceMap {
public:
    using Clock = std::chrono::steady_clock;
    // What one pair and one node cost beyond the node's name: an estimate
    // of the containers' own overhead, so that many short names are
    // bounded too.
    static constexpr size_t kPairCost = 96;
    static constexpr size_t kNodeCost = 192;

    enum class Refusal { None, NodeNotAllowed, NameTooLong, Memory, Rate, NodeCap, NoSourceId };

    struct Admission {
        uint32_t id = 0;        // the local ID; 0 when refused
        bool made = false;      // the pair got its ID just now
        Refusal refused = Refusal::None;
    };

    struct GivenBack {
        std::string node;
        uint32_t source, id;
    };

    SourceMap(uint32_t first, uint32_t last, ImportLimits limits = {});

    // An ID that must not be handed out (a local plugin's). True when it
    // lies in the range: then it is worth a warning.
    bool reserve(uint32_t id);
    // One message of `source` from `node` at `now`: its local ID, made on
    // first use, or the reason it is refused.
    Admission admit(const std::string& node, uint32_t source, Clock::time_point now);
    // Gives back the IDs of pairs unused for `idle` at `now` (oldest
    // first) and forgets nodes left without pairs and unused as long.
    std::vector<GivenBack> expire(Clock::time_point now);

    bool inRange(uint32_t id) const { return id >= first && id <= last; }
    size_t nodes() const { return nodeTable.size(); }
    size_t pairs() const { return pairTable.size(); }
    size_t bytes() const { return byteCount; }
    size_t idsPerNode() const { return perNode; }

private:
    struct Pair;
    struct Node {
        std::string name;
        std::map<uint32_t, Pair*> sources;
        double tokens = 0;
        Clock::time_point refilled, used;
        std::list<Node*>::iterator byUse;
    };
    struct Pair {
        Node* node;
        uint32_t source, id;
        Clock::time_point used;
        std::list<Pair*>::iterator byUse;
    };

    Node* nodeOf(const std::string& name, Clock::time_point now, Refusal& refused);
    uint32_t takeId();
    void dropPair(Pair* p);
    void dropNode(Node* n);

    uint32_t first, last;
    ImportLimits limits;
    size_t perNode;
    uint64_t next;                 // the next never-used ID, past `last` when all were used
    std::list<uint32_t> freed;     // given back, reused oldest first
    std::set<uint32_t> reserved;
    std::unordered_map<std::string, std::unique_ptr<Node>> nodeTable;
    std::unordered_map<uint32_t, std::unique_ptr<Pair>> pairTable;  // by local ID
    std::list<Node*> nodesByUse;   // least recently used first
    std::list<Pair*> pairsByUse;
    size_t byteCount = 0;
};
