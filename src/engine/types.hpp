#pragma once
// The value types front ends work with, re-exported under the engine's namespace so that a front
// end includes only engine headers. They are plain copies: holding one never reaches back into
// engine state.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/nearby.hpp"
#include "engine/settings.hpp"
#include "identity/invitation.hpp"
#include "identity/pinpair.hpp"
#include "protocol/manifest.hpp"
#include "receiver/receiver.hpp"
#include "sender/drafts.hpp"
#include "storage/history.hpp"

namespace quornale::engine {

// Receiving.
using PendingOffer = receiver::PendingOffer;
using ConflictItem = receiver::ConflictItem;
using ConflictDecision = receiver::ConflictDecision;
using ReceiveSessionView = receiver::ReceiveSessionView;
using ReceivedText = receiver::ReceivedText;
using receiver::ConflictDecisionName;
using receiver::ParseConflictDecision;

// History.
using HistoryStore = storage::HistoryStore;
using HistoryRecord = storage::HistoryRecord;
using HistoryItem = storage::HistoryItem;
using HistoryState = storage::HistoryState;
using storage::HistoryRecordFromJson;
using storage::HistoryRecordToJson;

// What moving a history record and its files into the trash did.
struct TrashOutcome {
  bool trashed = false;  // false: the record had nothing to move and was deleted
  // Set when the files moved but the history file could not be written: the move happened and
  // must be reported as such (the record says so in memory), with this as a warning.
  std::string warning;
};
// The store's DeleteOrTrash, with a failed write after the move as a warning instead of an error.
Result<TrashOutcome> TrashOrDeleteRecord(HistoryStore& history, const std::string& id);

// Manifests as offered.
using Manifest = protocol::Manifest;
inline constexpr std::string_view kKindFile = protocol::kKindFile;
inline constexpr std::string_view kKindFolder = protocol::kKindFolder;
inline constexpr std::string_view kKindText = protocol::kKindText;
inline constexpr std::string_view kKindBatch = protocol::kKindBatch;

// Sending: queued items are prepared by the front end (examining a path walks the disk, so a
// desktop does it off its UI thread) and handed to Engine::StartSend.
using DraftItem = sender::DraftItem;
using sender::PrepareDraftItem;
using sender::PrepareTextDraftItem;
inline constexpr size_t kMaxSendItems = 1000;

// Connection codes as typed: an invitation text starts with the prefix; anything else may be six
// digits (spaces and hyphens between groups allowed). Reading either needs no network.
inline constexpr std::string_view kInvitationPrefix = identity::kInvitationPrefix;
using ParsedInvitation = identity::ParsedInvitation;
using identity::NormalizeSixDigits;
using identity::ParseInvitation;

// The QR matrix of an invitation text (level M).
using QRMatrix = identity::QRMatrix;
using identity::BuildQRMatrix;

}  // namespace quornale::engine
