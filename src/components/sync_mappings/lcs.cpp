#include "components/sync_mappings/lcs.hpp"

namespace tovel::sync_mappings {

bool within_table_bound(std::size_t m, std::size_t n) {
    if (m == 0 || n == 0) return true;
    // m x n <= bound exactly when m <= floor(bound / n); no product, so no overflow.
    return m <= kMaxTableCells / n;
}

std::uint64_t LcsTable::at(std::size_t i, std::size_t j) const {
    switch (form_) {
        case Form::Empty: return 0;
        case Form::SingleLeft: return (i == 0 && last_ && *last_ >= j) ? 1 : 0;
        case Form::SingleRight: return (j == 0 && last_ && *last_ >= i) ? 1 : 0;
        case Form::Full: return cells_[i * (n_ + 1) + j];
    }
    return 0;
}

}  // namespace tovel::sync_mappings
