// A connection whose COMMIT goes through (or is refused) and whose answer
// then fails, as when the connection drops before the answer arrives.
#pragma once
#include <memory>
#include <string>

#include "qz7/sql_archiver/db.hpp"

namespace qz7::sqlarch::testing {

class FlakyCommit : public Connection {
 public:
  FlakyCommit(ConnectionPtr inner, bool commits) : inner_(std::move(inner)), commits_(commits) {}
  Library library() const override { return inner_->library(); }
  std::optional<std::string> paramstyle() const override { return inner_->paramstyle(); }
  std::unique_ptr<Cursor> cursor() override { return inner_->cursor(); }
  std::string begin_locked(const std::string& t, const std::string& q) override { return inner_->begin_locked(t, q); }
  bool transactional() const override { return inner_->transactional(); }
  void commit() override {
    ++commits_seen;
    if (!commits_) {
      inner_->rollback();
      throw CommitRefused("COMMIT refused: could not serialize access");
    }
    inner_->commit();
    throw DatabaseError("server closed the connection unexpectedly");
  }
  void rollback() override { inner_->rollback(); }
  void end_locked() override { inner_->end_locked(); }
  void close() override { inner_->close(); }
  int commits_seen = 0;

 private:
  ConnectionPtr inner_;
  bool commits_;
};

}  // namespace qz7::sqlarch::testing
