// thread_share.h: items of work shared by native threads, taken in turn (internal).
#ifndef VORLAP_THREAD_SHARE_H
#define VORLAP_THREAD_SHARE_H

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace vorlap_threads {

// Calls work(worker, item) for every item in [0, n_items) on up to
// `threads` threads, the calling one as worker 0, the others 1, 2, ...; each
// worker takes the next untaken item, so the items a worker takes ascend.
// A thread that cannot be started leaves its share to the others.  `work`
// must not throw and must not call R.  Returns the number of workers that
// ran (at least 1).
template <typename Work>
int share_items(int n_items, int threads, Work &&work) {
    const int n_workers = std::max(1, std::min(threads, n_items));
    std::atomic<int> next{0};
    auto loop = [&](int worker) {
        for (;;) {
            const int item = next.fetch_add(1);
            if (item >= n_items) return;
            work(worker, item);
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(static_cast<std::size_t>(n_workers - 1));
        for (int w = 1; w < n_workers; ++w) pool.emplace_back(loop, w);
    } catch (const std::exception &) {
        // the threads running and this one take the rest
    }
    loop(0);
    for (std::thread &th : pool) th.join();
    return static_cast<int>(pool.size()) + 1;
}

// The items of each run when [0, n_items) (at least one) is cut into runs
// of consecutive items, one per thread, on as many of `threads` threads as
// get `min_cost` each, an item costing `item_cost` (a thread that would get
// less does not pay for its start).  The last run may be shorter.
inline std::size_t run_length(std::size_t n_items, double item_cost, double min_cost,
                              int threads) {
    const double total = static_cast<double>(n_items) * item_cost;
    std::size_t k = threads > 1 ? static_cast<std::size_t>(threads) : 1;
    if (k > n_items) k = n_items;
    while (k > 1 && total / static_cast<double>(k) < min_cost) --k;
    return (n_items + k - 1) / k;
}

// Calls work(first, last) over the runs of run_length, each on a thread of
// its own.  Each item is in one run, so results that each item's work
// makes alone do not depend on the number of threads.
template <typename Work>
void share_runs(std::size_t n_items, double item_cost, double min_cost, int threads,
                Work &&work) {
    if (n_items == 0) return;
    const std::size_t per = run_length(n_items, item_cost, min_cost, threads);
    const std::size_t n_runs = (n_items + per - 1) / per;
    share_items(static_cast<int>(n_runs), static_cast<int>(n_runs), [&](int, int i) {
        const std::size_t first = static_cast<std::size_t>(i) * per;
        work(first, first + per < n_items ? first + per : n_items);
    });
}

}  // namespace vorlap_threads

#endif
