#pragma once
// A responder that records what it is asked to do, for tests of the
// announcement diff. Shared state so a test can keep watching after the
// responder has been handed to its owner.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bramblecot/domains/mdns.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::testing {

struct FakeMdnsLog {
  std::mutex mu;
  std::vector<MdnsService> registered;
  std::vector<std::string> unregistered;
  std::set<std::string> reject_check;     // instance names refused by check_service
  std::set<std::string> reject_register;  // instance names whose registration fails

  size_t calls() {
    std::lock_guard g(mu);
    return registered.size() + unregistered.size();
  }
};

class FakeMdnsResponder : public MdnsResponder {
 public:
  explicit FakeMdnsResponder(std::shared_ptr<FakeMdnsLog> log) : log_(std::move(log)) {}
  void check_service(const MdnsService& s) override {
    std::lock_guard g(log_->mu);
    if (log_->reject_check.count(s.instance)) throw Error("bad name");
  }
  std::string register_service(const MdnsService& s) override {
    std::lock_guard g(log_->mu);
    if (log_->reject_register.count(s.instance)) throw Error("refused");
    log_->registered.push_back(s);
    return s.instance + "._http._tcp.local";
  }
  void unregister(const std::string& full_name) override {
    std::lock_guard g(log_->mu);
    log_->unregistered.push_back(full_name);
  }

 private:
  std::shared_ptr<FakeMdnsLog> log_;
};

}  // namespace bc::testing
