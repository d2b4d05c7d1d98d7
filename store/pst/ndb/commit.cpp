// Committing a transaction: the node and block BTrees rebuilt copy-on-write
// along the changed paths, the allocation maps, then the HEADER, with the
// syncs between that make a crash leave the old state or the new one.
#include "store/pst/ndb/engine.h"

namespace pst::ndb {

using namespace format;

namespace {

struct ChildRef {
    std::uint64_t key;
    BRef ref;
};

std::uint64_t entryKey(std::uint8_t type, const std::uint8_t *e)
{
    return type == kPageNBT ? std::uint32_t(get64(e)) : get64(e);
}

}  // namespace

BRef Engine::writePage(std::uint8_t type, std::uint8_t level, const std::vector<const std::uint8_t *> &entries,
                       std::size_t entrySize)
{
    std::array<std::uint8_t, kPageSize> p{};
    for (std::size_t i = 0; i < entries.size(); ++i)
        std::memcpy(p.data() + i * entrySize, entries[i], entrySize);
    p[488] = std::uint8_t(entries.size());
    p[489] = std::uint8_t(kBtPageEntryBytes / entrySize);
    p[490] = std::uint8_t(entrySize);
    p[491] = level;
    const std::uint64_t at = allocate(kPageSize, kPageSize);
    const Bid bid = nextPage_++;
    std::uint8_t *t = p.data() + kPageDataSize;
    t[0] = t[1] = type;
    put16(t + 2, signature(at, bid));
    put32(t + 4, crc(p.data(), kPageDataSize));
    put64(t + 8, bid);
    state_->rdr.forget(at);
    state_->io.write(at, p.data(), p.size());
    return {bid, at};
}

BRef Engine::rewriteTree(BRef root, std::uint8_t type, const std::vector<TreeChange> &changes)
{
    const std::size_t leafSize = type == kPageNBT ? kNbtEntrySize : kBbtEntrySize;
    using Iter = std::vector<TreeChange>::const_iterator;
    // Packs entries into pages of one level, as full as they go.
    const auto pack = [&](std::uint8_t level, const std::vector<const std::uint8_t *> &entries, std::size_t size) {
        std::vector<ChildRef> out;
        const std::size_t max = kBtPageEntryBytes / size;
        for (std::size_t i = 0; i < entries.size(); i += max) {
            const std::vector<const std::uint8_t *> part(entries.begin() + long(i),
                                                         entries.begin() + long(std::min(entries.size(), i + max)));
            out.push_back({entryKey(type, part.front()), writePage(type, level, part, size)});
        }
        return out;
    };
    // The pages that replace the page at ref, given the changes of its key range.
    std::function<std::vector<ChildRef>(BRef, int, Iter, Iter, std::uint8_t &)> rewrite =
        [&](BRef ref, int level, Iter first, Iter last, std::uint8_t &pageLevel) {
            const Reader::Page page = state_->rdr.page(ref, type, level);
            freed_.push_back({ref.ib, kPageSize});
            freedPages_.push_back(ref.ib);
            pageLevel = page.level;
            if (page.level == 0) {
                std::vector<const std::uint8_t *> merged;
                std::size_t i = 0;
                for (Iter c = first;; ++c) {
                    const std::uint64_t until = c == last ? ~0ull : c->key;
                    while (i < page.count && entryKey(type, page.entry(i)) < until)
                        merged.push_back(page.entry(i++));
                    if (c == last)
                        break;
                    if (i < page.count && entryKey(type, page.entry(i)) == c->key)
                        ++i;  // replaced or removed
                    if (!c->removed)
                        merged.push_back(c->entry.data());
                }
                return pack(0, merged, leafSize);
            }
            std::vector<ChildRef> children;
            for (std::size_t i = 0; i < page.count; ++i)
                children.push_back({get64(page.entry(i)), {get64(page.entry(i) + 8), get64(page.entry(i) + 16)}});
            std::vector<ChildRef> result;
            Iter c = first;
            for (std::size_t i = 0; i < children.size(); ++i) {
                Iter end = c;
                while (end != last && (i + 1 == children.size() || end->key < children[i + 1].key))
                    ++end;
                if (c == end) {
                    result.push_back(children[i]);
                    continue;
                }
                std::uint8_t childLevel = 0;
                for (const ChildRef &r : rewrite(children[i].ref, page.level - 1, c, end, childLevel))
                    result.push_back(r);
                c = end;
            }
            std::vector<std::array<std::uint8_t, kBtEntrySize>> bytes(result.size());
            std::vector<const std::uint8_t *> entries;
            for (std::size_t i = 0; i < result.size(); ++i) {
                put64(bytes[i].data(), result[i].key);
                put64(bytes[i].data() + 8, result[i].ref.bid);
                put64(bytes[i].data() + 16, result[i].ref.ib);
                entries.push_back(bytes[i].data());
            }
            return pack(page.level, entries, kBtEntrySize);
        };

    std::vector<ChildRef> top;
    std::uint8_t level = 0;
    if (root.ib == 0) {  // a new file: the changes are the whole tree
        std::vector<const std::uint8_t *> entries;
        for (const TreeChange &c : changes)
            if (!c.removed)
                entries.push_back(c.entry.data());
        top = pack(0, entries, leafSize);
    } else {
        top = rewrite(root, -1, changes.begin(), changes.end(), level);
    }
    if (top.empty())
        return writePage(type, 0, {}, leafSize);
    while (top.size() > 1) {
        std::vector<std::array<std::uint8_t, kBtEntrySize>> bytes(top.size());
        std::vector<const std::uint8_t *> entries;
        for (std::size_t i = 0; i < top.size(); ++i) {
            put64(bytes[i].data(), top[i].key);
            put64(bytes[i].data() + 8, top[i].ref.bid);
            put64(bytes[i].data() + 16, top[i].ref.ib);
            entries.push_back(bytes[i].data());
        }
        ++level;
        if (level >= kMaxBTreeLevels)
            throw Error("the file's BTree grew too deep");
        top = pack(level, entries, kBtEntrySize);
    }
    return top[0].ref;
}

void Engine::commit()
{
    requireWrite();
    try {
        for (Bid root : unattached_)
            release(root);
        unattached_.clear();
        Header h = state_->header;
        // The BTrees, copy-on-write along the changed paths.
        if (!changedNodes_.empty() || h.nbt.ib == 0) {
            std::vector<TreeChange> changes(changedNodes_.size());
            std::size_t k = 0;
            for (const auto &[nid, entry] : changedNodes_) {
                TreeChange &c = changes[k++];
                c.key = nid;
                if (entry)
                    writeNbtEntry(c.entry.data(), *entry);
                else
                    c.removed = true;
            }
            h.nbt = rewriteTree(h.nbt, kPageNBT, changes);
        }
        if (!state_->changedBlocks.empty() || h.bbt.ib == 0) {
            std::vector<TreeChange> changes(state_->changedBlocks.size());
            std::size_t k = 0;
            for (const auto &[bid, entry] : state_->changedBlocks) {
                TreeChange &c = changes[k++];
                c.key = bid;
                if (entry.refs)
                    writeBbtEntry(c.entry.data(), entry);
                else
                    c.removed = true;
            }
            h.bbt = rewriteTree(h.bbt, kPageBBT, changes);
        }
        h.nextPageBid = nextPage_;
        h.nextBlockBid = nextBlock_;
        h.nidIndex = nidIndex_;
        h.unique = state_->header.unique + 1;
        h.fileEof = space_.fileEof();
        h.lastAMap = h.fileEof - kAMapCoverage;
        h.amapFree = space_.freeBytes();
        h.amapValid = kAMapValid;
        writeMaps(h);
        // The HEADER of the state this commit replaces, where a torn HEADER
        // falls back to; then everything written so far made durable.
        if (state_->header.nbt.ib != 0) {
            const auto previous = serializeHeader(state_->header);
            state_->io.write(kHeaderCopyOffset, previous.data(), previous.size());
        }
        // The file ends where its HEADER says (a crash may have left more).
        if (state_->io.size() != h.fileEof)
            state_->io.resize(h.fileEof);
        state_->io.sync();
        // The kept copy is now the last state: the BTree pages only the one
        // before it used are wiped where nothing took them since, so that
        // readers that look for lost items in free space (pffexport) do not
        // follow their stale entries to blocks that hold something else now.
        static const std::array<std::uint8_t, kPageSize> blank{};
        for (std::uint64_t offset : pagesToWipe_)
            if (offset < space_.fileEof() && !space_.isUsed(offset)) {
                state_->rdr.forget(offset);
                state_->io.write(offset, blank.data(), blank.size());
            }
        const auto next = serializeHeader(h);
        if (state_->header.nbt.ib == 0)  // a new file: its first state is its own fallback
            state_->io.write(kHeaderCopyOffset, next.data(), next.size());
        state_->io.write(0, next.data(), next.size());
        state_->io.sync();
        state_->header = h;
    } catch (...) {
        closed_ = true;  // the file is as the last commit left it; this object is done
        throw;
    }
    // What the commit freed is free for the next transactions.
    for (const auto &[offset, size] : freed_) {
        space_.mark(offset, size, false);
        space_.rewind(offset);
    }
    freedSinceMaps_ = !freed_.empty();
    freed_.clear();
    pagesToWipe_.swap(freedPages_);  // wiped at the next commit
    freedPages_.clear();
    // The AMaps written are as on disk: read again when next needed.
    space_.dropClean();
    allocated_.clear();
    transactionBytes_ = 0;
    changedNodes_.clear();
    state_->changedBlocks.clear();
    onCopy_ = false;
}

void Engine::rollback()
{
    if (mode_ != Mode::Write || closed_)
        return;
    for (const auto &[offset, size] : allocated_) {
        space_.mark(offset, size, false);
        space_.rewind(offset);
    }
    allocated_.clear();
    transactionBytes_ = 0;
    freed_.clear();
    freedPages_.clear();
    unattached_.clear();
    changedNodes_.clear();
    state_->changedBlocks.clear();
}

void Engine::close()
{
    if (mode_ != Mode::Write || closed_)
        return;
    rollback();
    if (freedSinceMaps_)
        commit();
    closed_ = true;
    state_->io.unlock();
}

}  // namespace pst::ndb
