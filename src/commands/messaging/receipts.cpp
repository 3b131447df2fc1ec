/*
 * Works out how far each of a perch's newest sent messages has come, and turns the result into
 * JSON. sent_receipts() reads the sender's record and hands each row to receipt_of(), which fills
 * one Receipt from the target's spool when the target has a directory here, or from the times kept
 * in the row when it has none. It then looks for an answer and picks the state last, from the
 * fields found. The helpers return quietly when a store cannot be read, so one unreadable target
 * leaves gaps in its own receipt and the list still succeeds.
 */
#include "commands/messaging/receipts.hpp"

#include "stores/machine.hpp"
#include "stores/perch.hpp"

namespace mox {
namespace {

using Json = nlohmann::ordered_json;

// The first message that answers `message_id` in `perch`'s spool: one it
// received, or one it sent.
void find_answer(const PerchPaths& perch, Receipt& receipt) {
  auto spool = open_spool(perch, PerchDir::MustExist);
  if (!spool) return;
  const auto& id = receipt.sent.message_id;
  if (auto replies = PendingMessages::select_first_reply(*spool, id)) {
    if (auto row = replies->next(); row && *row) {
      // receipt_of() may call this for the target and then for the sender, so the earlier answer
      // wins: one at 90 replaces one at 100, and a tie keeps the first found.
      if (!receipt.answered_at || replies->created_at() < *receipt.answered_at) {
        receipt.answered_at = replies->created_at();
        receipt.answer_id = replies->message_id();
        receipt.answered_by = replies->from();
      }
      return;
    }
  }
  auto record = open_sent(perch, SentFile::MustExist);
  if (!record || !*record) return;
  if (auto reply = first_sent_reply(**record, id); reply && *reply) {
    if (!receipt.answered_at || (*reply)->created_at < *receipt.answered_at) {
      receipt.answered_at = (*reply)->created_at;
      receipt.answer_id = (*reply)->message_id;
      // The record holds what this perch itself sent, so the answerer is the perch, named by its
      // directory.
      receipt.answered_by = path_to_text(perch.dir.filename());
    }
  }
}

// What the target's own spool says of the message: stored there, and shown.
void read_target(const PerchPaths& target, Receipt& receipt) {
  auto spool = open_spool(target, PerchDir::MustExist);
  if (!spool) return;
  auto rows = PendingMessages::select_id(*spool, receipt.sent.message_id);
  if (!rows) return;
  // The row must be stepped to before its columns are read; no row leaves stored_at and shown_at
  // unset.
  if (auto row = rows->next(); !row || !*row) return;
  receipt.stored_at = rows->created_at();
  if (rows->delivered()) {
    // A row delivered without a time (by an older reader) was shown all the same.
    receipt.shown_at = rows->delivered_at().value_or(rows->created_at());
    receipt.shown_by = rows->shown_by();
  }
}

Receipt receipt_of(const Home& home, const PerchPaths& sender, SentRecord sent) {
  Receipt receipt{std::move(sent), {}, {}, {}, {}, {}, {}, {}};
  auto& record = receipt.sent;
  receipt.state = record.status;
  auto local = home.perch(record.target);
  const bool here = local && path_exists(local->dir);
  // A local target that did not keep the id matches neither branch, since its spool cannot be
  // searched by this id.
  if (here && record.id_kept) {
    read_target(*local, receipt);
    find_answer(*local, receipt);
  } else if (!here) {
    receipt.stored_at = record.stored_at;
    receipt.shown_at = record.shown_at;
    receipt.shown_by = record.shown_by;
  }
  if (record.id_kept) find_answer(sender, receipt);
  // Tested from the furthest state back, so an answered message is "answered" even if no shown
  // time is known.
  if (receipt.answered_at) {
    receipt.state = "answered";
  } else if (receipt.shown_at) {
    receipt.state = "shown";
  } else if (receipt.stored_at && !here) {
    // For a local target the state stays at the send's outcome, though stored_at is still
    // reported.
    receipt.state = "stored";
  }
  return receipt;
}

Json optional_time(const std::optional<std::int64_t>& time) { return time ? Json(*time) : Json(); }
Json optional_text(const std::string& text) { return text.empty() ? Json() : Json(text); }

}  // namespace

std::expected<std::vector<Receipt>, std::string> sent_receipts(const Home& home, std::string_view id,
                                                               std::size_t limit) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected("invalid perch id \"" + std::string(id) + "\"");
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return std::unexpected("no perch named " + std::string(id));
  const auto problem = [&](const SpoolError& error) {
    return std::unexpected("cannot read what " + std::string(id) + " sent: " + error.message);
  };
  auto record = open_sent(*perch, SentFile::MustExist);
  if (!record) return problem(record.error());
  // An absent record is an empty list, while an unreadable one is an error.
  if (!*record) return std::vector<Receipt>{};  // it never sent
  auto records = recent_sent(**record, limit);
  if (!records) return problem(records.error());
  std::vector<Receipt> receipts;
  receipts.reserve(records->size());
  for (auto& record : *records) receipts.push_back(receipt_of(home, *perch, std::move(record)));
  return receipts;
}

Json receipts_json_value(std::string_view id, const std::vector<Receipt>& receipts) {
  Json list = Json::array();
  for (const auto& r : receipts) {
    // "status" is the outcome when sent, "state" the furthest point reached since.
    list.push_back({{"message_id", r.sent.message_id},
                    {"target", r.sent.target},
                    {"body", r.sent.body},
                    {"reply_to", optional_text(r.sent.reply_to)},
                    {"sent_at", r.sent.created_at},
                    {"status", r.sent.status},
                    {"state", r.state},
                    {"stored_at", optional_time(r.stored_at)},
                    {"shown_at", optional_time(r.shown_at)},
                    {"shown_by", optional_text(r.shown_by)},
                    {"answered_at", optional_time(r.answered_at)},
                    {"answer_id", optional_text(r.answer_id)},
                    {"answered_by", optional_text(r.answered_by)}});
  }
  return {{"perch", id}, {"messages", std::move(list)}};
}

}  // namespace mox
