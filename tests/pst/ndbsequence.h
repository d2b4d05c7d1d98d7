// A fixed sequence of commits on a PST file, shared by the kill test and
// the child process it kills: what each commit changes, and the nodes the
// file holds after commit k, so that a file left by a kill can be checked
// against the state before or after the commit that was under way.
#pragma once

#include "store/pst/ndb/ndb.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ndbsequence {

using pst::Bytes;
using pst::Nid;
using pst::NodeImage;

inline constexpr int kCommits = 8;
inline constexpr Nid kMarker = pst::ndb::makeNid(0x01, 0x7000);

// Deterministic bytes: the same for the same seed.
inline Bytes bytesOf(std::uint32_t seed, std::size_t size)
{
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = std::uint8_t(x);
    }
    return b;
}

inline NodeImage imageOf(const Bytes &data)
{
    NodeImage image;
    for (std::size_t i = 0; i < data.size(); i += pst::kMaxBlockData)
        image.blocks.emplace_back(data.begin() + long(i),
                                  data.begin() + long(std::min(data.size(), i + pst::kMaxBlockData)));
    return image;
}

// Identifiers far from those Outlook gives, so that the sequence runs on an
// Outlook-made file without touching its own nodes.
inline Nid nodeOf(int i) { return pst::ndb::makeNid(0x04, 0x30000 + std::uint32_t(i)); }

/// The changes of commit i (1-based) as (nid, image or none for deletion).
inline std::map<Nid, std::optional<NodeImage>> changesOf(int i)
{
    std::map<Nid, std::optional<NodeImage>> c;
    // A new node, larger each time (the fourth one over an XBLOCK's worth of blocks).
    const std::size_t size = i % 4 == 0 ? 120000 : std::size_t(i) * 3000;
    NodeImage added = imageOf(bytesOf(std::uint32_t(i), size));
    if (i % 3 == 0)
        for (std::uint32_t s = 0; s < 5; ++s)
            added.subnodes[pst::ndb::makeNid(0x05, 0x20 + s)] = imageOf(bytesOf(std::uint32_t(i * 100) + s, 500 * s));
    c[nodeOf(i)] = added;
    if (i > 1)
        c[nodeOf(i - 1)] = imageOf(bytesOf(std::uint32_t(i * 7), 2000));  // replaced
    if (i > 3)
        c[nodeOf(i - 3)] = std::nullopt;  // deleted
    c[kMarker] = imageOf(bytesOf(std::uint32_t(1000 + i), 64));
    return c;
}

/// Every node of a file as an image, subnodes and all.
inline std::map<Nid, NodeImage> imagesOf(const pst::ndb::PstFile &file)
{
    std::map<Nid, NodeImage> out;
    std::function<void(const pst::NodeSource &, NodeImage &)> copy = [&](const pst::NodeSource &s, NodeImage &into) {
        into.blocks = s.blocks();
        for (Nid sub : s.subnodeIds())
            copy(*s.subnode(sub), into.subnodes[sub]);
    };
    for (const auto &n : file.nodes())
        copy(*file.node(n.nid), out[n.nid]);
    return out;
}

/// The nodes after commit k of the sequence run on a file that held start.
inline std::map<Nid, NodeImage> stateAfter(int k, std::map<Nid, NodeImage> start = {})
{
    std::map<Nid, NodeImage> s = std::move(start);
    for (int i = 1; i <= k; ++i)
        for (auto &[nid, image] : changesOf(i)) {
            if (image)
                s[nid] = *image;
            else
                s.erase(nid);
        }
    return s;
}

/// The first difference between a node as read and as written, or "".
inline std::string differenceOf(const pst::NodeSource &node, const NodeImage &image, const std::string &where)
{
    const auto blocks = node.blocks();
    if (blocks != image.blocks)
        return where + ": data differs";
    std::vector<Nid> ids;
    for (const auto &[nid, sub] : image.subnodes)
        ids.push_back(nid);
    if (node.subnodeIds() != ids)
        return where + ": subnodes differ";
    for (const auto &[nid, sub] : image.subnodes) {
        auto child = node.subnode(nid);
        if (!child)
            return where + ": a subnode is missing";
        const std::string d = differenceOf(*child, sub, where + "/" + std::to_string(nid));
        if (!d.empty())
            return d;
    }
    return "";
}

/// The first difference between the file's nodes and the expected ones, or "".
inline std::string differenceOf(const pst::ndb::PstFile &file, const std::map<Nid, NodeImage> &expected)
{
    const auto nodes = file.nodes();
    if (nodes.size() != expected.size())
        return "the file holds " + std::to_string(nodes.size()) + " nodes, not " + std::to_string(expected.size());
    for (const auto &n : nodes) {
        const auto it = expected.find(n.nid);
        if (it == expected.end())
            return "node " + std::to_string(n.nid) + " should not be there";
        const std::string d = differenceOf(*file.node(n.nid), it->second, "node " + std::to_string(n.nid));
        if (!d.empty())
            return d;
    }
    return "";
}

/// Applies commit i to an open file and commits it.
inline void apply(pst::ndb::PstFile &file, int i)
{
    for (auto &[nid, image] : changesOf(i)) {
        if (image)
            file.putNode(nid, 0, *image);
        else
            file.deleteNode(nid);
    }
    file.commit();
}

}  // namespace ndbsequence
