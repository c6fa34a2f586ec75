// The median the benchmarks report: of an odd count the middle value, of an even one the mean of
// the two middle values.
#ifndef STAMP_BENCH_MEDIAN_H
#define STAMP_BENCH_MEDIAN_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace stamp::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace stamp::bench

#endif
