// The contract that every store backend keeps, run against each kind listed
// in contractBackends(): a backend joins by adding its entry there.
#pragma once

#include "store/profile.h"

#include <functional>
#include <vector>

struct ContractBackend {
    const char *kind;
    /// Makes an empty store of this kind inside `dir` and gives its entry.
    std::function<store::StoreEntry(const QString &dir, const QString &name)> makeEmpty;
    /// Whether the store holds items of every kind (not only mail).
    bool allKinds;
    /// Why stores of this kind cannot be made here (a server that does not
    /// start); unset or "" when they can.
    std::function<QString()> unavailable = {};
};

const std::vector<ContractBackend> &contractBackends();

#include <ostream>

/// Names a backend in test names and messages.
inline void PrintTo(const ContractBackend &backend, std::ostream *os)
{
    *os << backend.kind;
}
