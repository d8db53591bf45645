#pragma once

namespace brenvik {

// What became of one check of a reader that makes its checks in order and
// stops at the first that fails.
enum class CheckVerdict {
    passed,
    failed,
    notChecked, // an earlier failure kept the reader from getting this far
};

} // namespace brenvik
