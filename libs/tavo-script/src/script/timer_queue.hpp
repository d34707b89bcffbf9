#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavo::script {

// A host's timer ids by due time, so that a pass looks only at the timers
// that are due. The timers table still says which timers exist: the entry of a
// cleared timer stays until it comes due, or until such entries outnumber the
// live timers and are dropped all at once, so a script that sets and clears
// timers in a loop does not grow the queue.
class TimerQueue {
public:
    struct Entry {
        double at;
        std::int64_t id;
    };

    // A new timer, once it is in the timers table.
    void add(Entry entry);
    // An interval's next run, or an entry a failed pass gives back.
    void push(Entry entry);
    // A timer left the timers table. `is_live(id)`, whether the id still names
    // a timer, must not raise.
    template <class F>
    void removed(F&& is_live);

    // The entries whose `at` is not later than `pass`, taken out, by id.
    std::vector<Entry> take_due(double pass);

    std::size_t size() const { return heap_.size(); }

private:
    // The earliest `at` on top, the lower id first among equals.
    static bool later(const Entry& a, const Entry& b) { return a.at > b.at || (a.at == b.at && a.id > b.id); }
    std::vector<Entry> heap_;
    std::size_t live_ = 0;
};

template <class F>
void TimerQueue::removed(F&& is_live) {
    --live_;
    // At most live_ entries are live, so past twice that most are not.
    if (heap_.size() <= 2 * live_) return;
    std::erase_if(heap_, [&is_live](const Entry& e) { return !is_live(e.id); });
    std::make_heap(heap_.begin(), heap_.end(), later);
}

}  // namespace tavo::script
