#pragma once
// Work waiting by network, taken in turns: each network that waits has its
// next item taken once per round, in the order the networks came. Whatever
// one network queues, an item of another waits for at most one item of each
// network ahead of it, and within a network items keep their order. Not
// thread-safe: it lives under its owner's lock.
#include <string>

#include "korvan/net/fair_queue.hpp"

namespace korvan::server {

template <class T>
using Turns = net::FairQueue<T, std::string>;

}  // namespace korvan::server
