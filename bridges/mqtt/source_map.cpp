/*
 * Implements the node and pair tables with least-recently-used lists: admit finds or makes a node,
 * charges its token bucket, then finds or makes the pair and takes an ID, while expire walks the
 * lists from their oldest end. Each Node and Pair holds an iterator to its own list entry, so a
 * use moves it to the back and a drop removes it in constant time. IDs come first from a
 * never-used counter, then from the freed list.
 */
#include "source_map.h"

#include <algorithm>

SourceMap::SourceMap(uint32_t first, uint32_t last, ImportLimits limits)
    : first(first), last(last), limits(std::move(limits)), next(first)
{
    // Computed in 64 bits so that a full 32-bit range does not wrap; e.g. 1000..1999 gives 1000
    // IDs and, when idsPerNode is 0, 500 per node.
    const uint64_t range = static_cast<uint64_t>(last) - first + 1;
    perNode = this->limits.idsPerNode != 0 ? this->limits.idsPerNode
                                           : static_cast<size_t>(std::max<uint64_t>(1, range / 2));
}

bool SourceMap::reserve(uint32_t id)
{
    reserved.insert(id);
    return inRange(id);
}

SourceMap::Node* SourceMap::nodeOf(const std::string& name, Clock::time_point now, Refusal& refused)
{
    auto found = nodeTable.find(name);
    if (found != nodeTable.end())
        return found->second.get();
    // An existing node is returned before these checks, so only new names are tested against the
    // allow list, the name length and the memory bound.
    if (!limits.nodes.empty() && limits.nodes.count(name) == 0) {
        refused = Refusal::NodeNotAllowed;
        return nullptr;
    }
    if (name.size() > limits.maxNameBytes) {
        refused = Refusal::NameTooLong;
        return nullptr;
    }
    const size_t cost = kNodeCost + name.size();
    if (byteCount + cost > limits.maxBytes) {
        refused = Refusal::Memory;
        return nullptr;
    }
    auto n = std::make_unique<Node>();
    n->name = name;
    n->tokens = limits.ratePerNode;
    n->refilled = n->used = now;
    n->byUse = nodesByUse.insert(nodesByUse.end(), n.get());
    byteCount += cost;
    Node* raw = n.get();
    nodeTable.emplace(name, std::move(n));
    return raw;
}

SourceMap::Admission SourceMap::admit(const std::string& node, uint32_t source, Clock::time_point now)
{
    Admission a;
    Node* n = nodeOf(node, now, a.refused);
    if (n == nullptr)
        return a;
    n->used = now;
    // Moving the node to the back keeps nodesByUse ordered by last use, which lets expire stop at
    // the first node still in use.
    nodesByUse.splice(nodesByUse.end(), nodesByUse, n->byUse);

    // Token bucket: ratePerNode a second, at most one second's worth saved.
    const double rate = limits.ratePerNode;
    const double elapsed = std::chrono::duration<double>(now - n->refilled).count();
    // Refill by elapsed time, capped at one second's worth: with ratePerNode 2500 and 0.2 s since
    // the last refill, 500 tokens are added; a clock that seems to go back adds none.
    n->tokens = std::min(rate, n->tokens + std::max(0.0, elapsed) * rate);
    n->refilled = now;
    if (n->tokens < 1) {
        a.refused = Refusal::Rate;
        return a;
    }
    n->tokens -= 1;

    auto known = n->sources.find(source);
    if (known != n->sources.end()) {
        Pair* p = known->second;
        p->used = now;
        pairsByUse.splice(pairsByUse.end(), pairsByUse, p->byUse);
        a.id = p->id;
        return a;
    }
    if (n->sources.size() >= perNode) {
        a.refused = Refusal::NodeCap;
        return a;
    }
    if (byteCount + kPairCost > limits.maxBytes) {
        a.refused = Refusal::Memory;
        return a;
    }
    // The per-node and memory checks come before takeId, so a refused message consumes no ID.
    const uint32_t id = takeId();
    if (id == 0) {
        a.refused = Refusal::NoSourceId;
        return a;
    }
    auto p = std::make_unique<Pair>();
    p->node = n;
    p->source = source;
    p->id = id;
    p->used = now;
    p->byUse = pairsByUse.insert(pairsByUse.end(), p.get());
    n->sources.emplace(source, p.get());
    pairTable.emplace(id, std::move(p));
    byteCount += kPairCost;
    a.id = id;
    a.made = true;
    return a;
}

uint32_t SourceMap::takeId()
{
    while (next <= last) {
        const uint32_t id = static_cast<uint32_t>(next++);
        if (reserved.count(id) == 0)
            return id;
    }
    // All were used once: the oldest given back, which its last stream
    // left longest ago.
    while (!freed.empty()) {
        const uint32_t id = freed.front();
        freed.pop_front();
        if (reserved.count(id) == 0)
            return id;
    }
    return 0;
}

std::vector<SourceMap::GivenBack> SourceMap::expire(Clock::time_point now)
{
    std::vector<GivenBack> gone;
    // pairsByUse is least recently used first, so the loop stops at the first pair used within
    // idle.
    while (!pairsByUse.empty() && now - pairsByUse.front()->used >= limits.idle) {
        Pair* p = pairsByUse.front();
        gone.push_back({p->node->name, p->source, p->id});
        dropPair(p);
    }
    for (auto at = nodesByUse.begin(); at != nodesByUse.end() && now - (*at)->used >= limits.idle;) {
        Node* n = *at++;
        if (n->sources.empty())
            dropNode(n);
    }
    return gone;
}

void SourceMap::dropPair(Pair* p)
{
    pairsByUse.erase(p->byUse);
    p->node->sources.erase(p->source);
    freed.push_back(p->id);
    byteCount -= kPairCost;
    pairTable.erase(p->id);  // frees p
}

void SourceMap::dropNode(Node* n)
{
    nodesByUse.erase(n->byUse);
    byteCount -= kNodeCost + n->name.size();
    nodeTable.erase(nodeTable.find(n->name));  // frees n
}
