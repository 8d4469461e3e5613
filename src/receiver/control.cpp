// The control channel's request handling: decode, check the order of requests, authorise against
// the session and run the handler. Every refusal becomes an error envelope; the connection stays.
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"
#include "protocol/messages.hpp"
#include "receiver/receiver_impl.hpp"

namespace quornale::receiver {
namespace {

namespace p = protocol;

p::Envelope errorEnvelope(std::string id, const p::RPCError& e, const Clock& clock) {
  return p::NewErrorResponse(std::move(id), e.code, e.message, clock);
}

// These four types need a session, and dispatchControl's handler chain depends on the list: it
// tests for offer, status and start and treats whatever is left as a cancel. A type added here
// without its own branch there would therefore cancel the transfer.
bool isSessionType(std::string_view type) {
  return type == p::kTypeOffer || type == p::kTypeStart || type == p::kTypeStatus || type == p::kTypeCancel;
}

}  // namespace

p::Envelope ReceiverImpl::dispatchControl(std::string_view message, const std::string& peerHost,
                                          ControlSlot& slot) {
  auto env = p::Decode(message);
  if (!env) {
    // A message that cannot be decoded has no id to echo, so the error goes out with an empty one.
    return p::NewErrorResponse("", p::kCodeInvalidEnvelope, p::kMsgMalformedEnvelope, clock_);
  }
  const std::string& id = env->id;
  if (env->v != p::kProtocolVersion) {
    return p::NewErrorResponse(id, p::kCodeUnsupportedVersion, p::kMsgUnsupportedVersion, clock_);
  }
  if (env->type == p::kTypeResponse) {
    return p::NewErrorResponse(id, p::kCodeInvalidEnvelope, p::kMsgClientSentResponse, clock_);
  }
  SessionPtr session = slot.Get();

  Result<OrderedJson> result;
  if (env->type == p::kTypeHello) {
    // One connection gets at most one session: the slot is filled by the first hello that
    // succeeds. A hello that failed leaves it empty, so the peer may try again.
    if (session) {
      return p::NewErrorResponse(id, p::kCodePermissionDenied, p::kMsgSessionAlreadyInitialized, clock_);
    }
    result = handleHello(env->payload, peerHost, slot);
    if (!result) return errorEnvelope(id, p::ToHelloResponseError(result.error()), clock_);
  } else {
    // The type is judged before the session, so without a hello an unknown type is reported as
    // unknown, while a known one is told that hello is required. Once a session exists, an unknown
    // type is a matter of permission instead.
    if (!isSessionType(env->type)) {
      if (session) {
        return p::NewErrorResponse(id, p::kCodePermissionDenied, p::kMsgTypeDeniedInScope, clock_);
      }
      return p::NewErrorResponse(id, p::kCodeUnsupportedMessageType, p::kMsgUnknownMessageType, clock_);
    }
    if (!session) {
      return p::NewErrorResponse(id, p::kCodeUnauthorized, p::kMsgHelloRequired, clock_);
    }
    // An offer's payload is the manifest, read by its own decoder below; the binding members are
    // only those of the status, start and cancel payloads.
    const p::Binding binding = env->type == p::kTypeOffer ? p::Binding{} : p::ParseBinding(env->payload);
    if (auto st = session->Authorize(env->type, binding.transferId, binding.manifestSha256); !st) {
      return errorEnvelope(id, p::ToResponseError(st.error()), clock_);
    }
    if (env->type == p::kTypeOffer) {
      result = handleOffer(env->payload, session);
    } else if (env->type == p::kTypeStatus) {
      result = handleStatus(session);
    } else if (env->type == p::kTypeStart) {
      result = handleStart(session);
    } else {
      result = handleCancel(session);
    }
    if (!result) return errorEnvelope(id, p::ToResponseError(result.error()), clock_);
  }
  // Both branches have returned on an error by now, so result holds a value here.
  auto ok = p::NewOKResponse(id, *result, clock_);
  if (!ok) return p::NewErrorResponse(id, p::kCodeInternalError, p::kMsgEncodingFailed, clock_);
  return *ok;
}

Result<OrderedJson> ReceiverImpl::handleHello(std::string_view payload, const std::string& peerHost,
                                              ControlSlot& slot) {
  auto hello = p::ParseHello(payload);
  if (!hello) return p::FailRpc(p::kCodeInvalidEnvelope, p::kMsgInvalidHelloPayload);
  if (hello->mode != p::kModeTransferOnly && hello->mode != p::kModeGuest) {
    return p::FailRpc(p::kCodePermissionDenied, p::kMsgUnsupportedHelloMode);
  }
  // Runs before mu_ is taken and ahead of the capacity check, so that sessions it removes no
  // longer count against the limit.
  expireSessions();

  SessionPtr session;
  {
    std::lock_guard lock(mu_);
    // Checked before the authority is asked, so a full receiver does not redeem an invitation it
    // cannot honour. The lock is held until the session is entered in sessions_; otherwise two
    // hellos could both take the last place. With a limit of 8, seven sessions admit one more and
    // eight refuse.
    if (sessions_.size() >= opts_.maxSessions) {
      return p::FailRpc(p::kCodeRateLimited, p::kMsgSessionCapacity);
    }
    if (hello->mode == p::kModeTransferOnly) {
      auto admitted = authority_.OpenTransferOnly(peerHost, hello->name);
      if (!admitted) return Fail(admitted.error());
      session = *admitted;
    } else {
      auto admitted = authority_.Redeem(hello->invitation);
      if (!admitted) return Fail(admitted.error());
      session = *admitted;
      const std::string trimmed(TrimUnicodeSpace(hello->name));
      // An unsuitable name does not fail the hello; the session just goes on without this name
      // being set.
      if (ValidSenderName(trimmed, opts_.authority.maxSenderNameBytes)) {
        session->SetSenderName(trimmed);
      }
    }
    identity::SenderProof proof{hello->senderCert, hello->senderTs, hello->senderNonce, hello->senderSig};
    // The proof is optional in effect: if it does not verify, the hello still succeeds and no
    // fingerprint is set here. Automatic approval needs a fingerprint that is not empty.
    if (auto fp = identity::VerifySenderProof(identity_.CertSHA256Hex, proof, clock_(), &replayGuard_)) {
      session->SetSenderCertSHA256(*fp);
    }
    sessions_[session->SessionID()] = session;
  }
  slot.session = session;
  return p::HelloReplyToJson(p::HelloReply{hello->mode, p::kScopeTransferOnly, session->SessionID(), true});
}

// The caller holds mu_, as handleOffer does, and checker_ runs under that lock. It is tested for
// being set before it is called, because having no checker is a valid state that means no
// automatic approval.
bool ReceiverImpl::shouldAutoApproveSenderLocked(const std::string& fingerprint) {
  return trustedAutoSave_ && !fingerprint.empty() && checker_ && checker_(fingerprint);
}

// The session decides whether the offer is acceptable; the binding is created only for the first
// one. A repeated offer that the session accepts finds the existing binding and gets just the
// digest and current state, with no second history entry or prompt.
Result<OrderedJson> ReceiverImpl::handleOffer(std::string_view payload, const SessionPtr& session) {
  auto manifest = p::ParseOfferPayload(payload);
  if (!manifest) return Fail(manifest.error());
  auto digest = session->Offer(*manifest);
  if (!digest) return Fail(digest.error());

  BindingPtr binding;
  bool created = false;
  bool autoApprove = false;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    autoApprove = shouldAutoApproveSenderLocked(session->SenderCertSHA256());
    dir = receiveDir_;
    auto it = bindings_.find(session->SessionID());
    if (it == bindings_.end()) {
      binding = std::make_shared<ReceiveBinding>(session, *manifest, *digest, NewUUIDv4(), clock_(), dir);
      bindings_[session->SessionID()] = binding;
      created = true;
    } else {
      binding = it->second;
    }
  }
  // This part runs after mu_ is released because Approve takes that lock itself. Approve also
  // sends the change notice when it succeeds, so only the other branch notifies here.
  if (created) {
    saveHistory(binding, storage::HistoryState::Waiting, 0, "");
    if (autoApprove) {
      // A refusal here (the receive folder cannot be made) leaves the offer to the sender's
      // status requests and expiry, as an unanswered offer would be.
      if (auto st = Approve(session->SessionID(), *digest, ConflictDecision::KeepBoth); !st) {
        log::Warn("receiver", "automatic approval of {} failed: {}", manifest->transferId, st.error());
      }
    } else {
      notifyChange();
      if (onIncoming_) {
        // A snapshot for the prompt only; Approve inspects the folder again before it accepts
        // Replace. If a manifest holds two files named a.txt and the folder has none, the second
        // is still listed as a conflict and canReplaceAll becomes false.
        auto [conflicts, canReplaceAll] = InspectConflicts(dir, binding->manifest);
        PendingOffer offer;
        offer.SessionID = session->SessionID();
        offer.SenderName = session->SenderName();
        offer.SenderCertSHA256 = session->SenderCertSHA256();
        offer.Manifest = binding->manifest;
        offer.ManifestSHA256 = binding->digest;
        offer.Conflicts = std::move(conflicts);
        offer.CanReplaceAll = canReplaceAll;
        offer.ReceivedAt = binding->receivedAt;
        onIncoming_(offer);
      }
    }
  }
  return p::OfferReplyToJson(p::OfferReply{*digest, std::string(SessionStateName(session->State()))});
}

Result<BindingPtr> ReceiverImpl::lookupBinding(const std::string& sessionId) {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(sessionId);
  if (it == bindings_.end()) return Fail(PermissionDenied());
  // The shared pointer keeps the binding alive after mu_ is released, even if endControl erases it
  // from the map meanwhile.
  return it->second;
}

Result<OrderedJson> ReceiverImpl::handleStatus(const SessionPtr& session) {
  auto b = lookupBinding(session->SessionID());
  if (!b) return Fail(b.error());
  int64_t off = 0;
  {
    std::lock_guard lock((*b)->mu);
    off = (*b)->acceptedOff;
  }
  return p::StatusReplyToJson(
      p::StatusReply{std::string(SessionStateName(session->State())), (*b)->digest, off});
}

Result<OrderedJson> ReceiverImpl::handleStart(const SessionPtr& session) {
  std::string token;
  BindingPtr b;
  {
    // The token update spans both registries, so the receiver's lock is held around all of it
    // and the binding's lock taken inside.
    std::lock_guard lock(mu_);
    auto it = bindings_.find(session->SessionID());
    if (it == bindings_.end()) return Fail(PermissionDenied());
    b = it->second;
    std::lock_guard blk(b->mu);
    if (auto st = b->session->RequireData(b->manifest.transferId, b->digest); !st) {
      return Fail(st.error());
    }
    // Once claimDataToken has opened the data channel, no further token is issued for this
    // binding.
    if (b->dataOpened) return p::FailRpc(p::kCodePermissionDenied, p::kMsgDataChannelClaimed);
    auto fresh = NewToken();
    if (!fresh) return p::FailRpc(p::kCodeInternalError, p::kMsgRandomFailure);
    token = std::move(*fresh);
    // A repeated start before the claim replaces the token: the old hash leaves the map, so at
    // most one token per binding can be looked up. Only hashes are stored; the token itself goes
    // out in the reply.
    if (!b->tokenHash.empty()) dataTokens_.erase(b->tokenHash);
    b->tokenHash = Sha256Hex(token);
    // Measured on the monotonic clock, so setting the wall clock neither extends nor cuts the
    // lifetime. The claim needs a time strictly before this: issued at 100 s with a 30 s lifetime,
    // a token is refused from 130 s on.
    b->tokenExpires = clock_.Mono() + opts_.fileTokenLifetime;
    dataTokens_[b->tokenHash] = b;
  }
  return p::GrantToJson(p::Grant{p::kModeGuest, token, b->manifest.transferId, b->digest, 0, p::kChunkSize});
}

Result<OrderedJson> ReceiverImpl::handleCancel(const SessionPtr& session) {
  auto b = lookupBinding(session->SessionID());
  if (!b) return Fail(b.error());
  session->Cancel();
  revokeBinding(*b, std::nullopt);
  notifyChange();
  return p::CancelReplyToJson(p::CancelReply{"CANCELLED"});
}

void ReceiverImpl::endControl(ControlSlot& slot) {
  SessionPtr session = slot.Get();
  if (!session) return;
  // The session is closed before its entries are removed, and the binding is revoked only after
  // mu_ is released. The local pointer keeps the binding alive for that last step; it stays null
  // when no offer was made.
  session->Close();
  BindingPtr b;
  {
    std::lock_guard lock(mu_);
    auto it = bindings_.find(session->SessionID());
    if (it != bindings_.end()) {
      b = it->second;
      bindings_.erase(it);
    }
    sessions_.erase(session->SessionID());
  }
  if (b) revokeBinding(b, std::nullopt);
  notifyChange();
}

Result<BindingPtr> ReceiverImpl::claimDataToken(std::string_view token, std::string_view transferId,
                                                std::string_view digest) {
  if (!IsLowerHex(token, 64)) return Fail("invalid file token");
  BindingPtr b;
  {
    std::lock_guard lock(mu_);
    auto it = dataTokens_.find(Sha256Hex(token));
    if (it != dataTokens_.end()) {
      b = it->second;
      // The token is spent by the lookup, before the checks below. Of two connections presenting
      // the same token only one finds it, and a claim that then fails needs a new start request to
      // get another.
      dataTokens_.erase(it);
    }
  }
  if (!b) return Fail("unknown or already used file token");
  std::lock_guard lock(b->mu);
  if (auto st = b->session->RequireData(transferId, digest); !st) return Fail(st.error());
  // dataOpened is tested again because a start request can slip in between the two locks and issue
  // a second token while the first is being claimed. Whichever claim takes the binding's lock
  // first and passes wins; the other is refused here.
  if (transferId != b->manifest.transferId || digest != b->digest || b->dataOpened ||
      !(clock_.Mono() < b->tokenExpires)) {
    return Fail("file grant expired or mismatched");
  }
  b->dataOpened = true;
  return b;
}

}  // namespace quornale::receiver
