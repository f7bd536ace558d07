#pragma once
// The addresses that logged in lately: their new connections may take the
// places kept back from a crowd. Members' addresses are kept before those of
// visitors, so that a flood of fresh logins pushes out only visitors.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <list>
#include <unordered_map>

namespace korvan::server {

class KnownAddresses {
 public:
  enum class Kind { visitor, member };
  static constexpr std::size_t kMax = 4096;
  // Known as `kind` from now on (a member stays a member); the oldest visitor
  // is forgotten first, a member only when no visitor is left.
  void add(const asio::ip::address& any, Kind kind = Kind::visitor) {
    const auto a = plain(any);
    if (auto it = entries_.find(a); it != entries_.end()) {
      auto& e = it->second;
      const Kind from = e.kind;
      if (kind == Kind::member) e.kind = Kind::member;
      list(e.kind).splice(list(e.kind).end(), list(from), e.at);
      return;
    }
    list(kind).push_back(a);
    entries_.emplace(a, Entry{kind, std::prev(list(kind).end())});
    if (entries_.size() <= kMax) return;
    auto& oldest = visitors_.empty() ? members_ : visitors_;
    entries_.erase(oldest.front());
    oldest.pop_front();
  }
  bool contains(const asio::ip::address& a) const { return entries_.contains(plain(a)); }

 private:
  // An IPv4 peer on a dual-stack socket is the same person as over IPv4.
  static asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
  }
  struct Entry {
    Kind kind;
    std::list<asio::ip::address>::iterator at;
  };
  std::list<asio::ip::address>& list(Kind k) { return k == Kind::member ? members_ : visitors_; }

  std::unordered_map<asio::ip::address, Entry> entries_;
  std::list<asio::ip::address> visitors_, members_;  // oldest first
};

}  // namespace korvan::server
