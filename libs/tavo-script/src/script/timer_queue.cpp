/*
 * Keeps timers in a binary heap, earliest first. Only add raises live_; push and take_due leave it
 * alone, so an interval taken out and pushed back still counts once.
 */
#include "script/timer_queue.hpp"

#include <algorithm>

namespace tavo::script {

void TimerQueue::add(Entry entry) {
    push(entry);
    ++live_;
}

void TimerQueue::push(Entry entry) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), later);
}

std::vector<TimerQueue::Entry> TimerQueue::take_due(double pass) {
    std::vector<Entry> out;
    while (!heap_.empty() && heap_.front().at <= pass) {
        // pop_heap only moves the earliest entry to the back, where pop_back can remove it.
        std::pop_heap(heap_.begin(), heap_.end(), later);
        out.push_back(heap_.back());
        heap_.pop_back();
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return out;
}

}  // namespace tavo::script
