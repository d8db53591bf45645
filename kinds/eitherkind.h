#pragma once

#include "common/status.h"

#include <variant>

namespace brenvik {

// What an operation on a package gives, by the package's kind: the block
// kind's account or the delta kind's.
template <typename Blocks, typename Delta>
using EitherKind = std::variant<Blocks, Delta>;

// Hands what either holds to onBlocks or to onDelta, and returns what that
// returns: a caller's one place to take each kind's account its own way.
template <typename Blocks, typename Delta, typename OnBlocks, typename OnDelta>
auto byKind(const EitherKind<Blocks, Delta> &either, OnBlocks onBlocks, OnDelta onDelta)
{
    if (const Blocks *blocks = std::get_if<Blocks>(&either)) {
        return onBlocks(*blocks);
    }
    return onDelta(*std::get_if<Delta>(&either));
}

// A result of one kind as a result of either kind.
template <typename Either, typename Outcome>
[[nodiscard]] Result<Either> asEither(const Result<Outcome> &outcome)
{
    if (!outcome.ok()) {
        return outcome.status();
    }
    return Either(outcome.value());
}

} // namespace brenvik
