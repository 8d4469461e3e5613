// The public Receiver: a handle that forwards to the implementation, and NewReceiver, which clears
// leftover staging folders and starts the server.
#include "receiver/receiver_impl.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::receiver {

// Each call on the handle goes straight to the shared implementation, which holds all the state;
// the handle adds no locking or checks. NewReceiver builds that implementation, starts it and only
// then wraps it, so a caller never gets a handle whose start failed. From then on the handle's
// destructor is what guarantees the shutdown.
Receiver::Receiver(std::shared_ptr<ReceiverImpl> impl) : impl_(std::move(impl)) {}
// Closes explicitly because impl_ is shared: dropping this reference need not destroy the
// implementation. An earlier Close() does no harm, as closing is idempotent.
Receiver::~Receiver() {
  if (impl_) impl_->Close();
}
uint16_t Receiver::Port() const {
  return impl_->Port();
}
Status Receiver::SetReceiveDir(const std::string& folder) {
  return impl_->SetReceiveDir(folder);
}
std::string Receiver::ReceiveDir() const {
  return impl_->ReceiveDir();
}
void Receiver::SetTrustedAutoSave(bool on) {
  impl_->SetTrustedAutoSave(on);
}
bool Receiver::TrustedAutoSave() const {
  return impl_->TrustedAutoSave();
}
void Receiver::SetTrustedPeerChecker(TrustedPeerChecker checker) {
  impl_->SetTrustedPeerChecker(std::move(checker));
}
Result<std::string> Receiver::IssueInvitation() {
  return impl_->IssueInvitation();
}
std::vector<PendingOffer> Receiver::PendingOffers() {
  return impl_->PendingOffers();
}
std::vector<ReceiveSessionView> Receiver::ActiveReceiveSessions() {
  return impl_->ActiveReceiveSessions();
}
std::optional<ReceiveSessionView> Receiver::CompletedReceiveSummary() {
  return impl_->CompletedReceiveSummary();
}
std::vector<ReceivedText> Receiver::ReceivedTexts() {
  return impl_->ReceivedTexts();
}
Status Receiver::Approve(std::string_view sessionId, std::string_view manifestSha256,
                         ConflictDecision decision) {
  return impl_->Approve(sessionId, manifestSha256, decision);
}
void Receiver::Reject(std::string_view sessionId) {
  impl_->Reject(sessionId);
}
void Receiver::CancelTransfer(std::string_view id) {
  impl_->CancelTransfer(id);
}
void Receiver::DismissText(std::string_view textId) {
  impl_->DismissText(textId);
}
void Receiver::DismissReceiveSummary() {
  impl_->DismissReceiveSummary();
}
// Keeps impl_, so the other methods still have an object to call after closing.
void Receiver::Close() {
  impl_->Close();
}

Result<std::unique_ptr<Receiver>> NewReceiver(std::string_view listenAddress,
                                              const identity::TLSIdentity& identity,
                                              const std::string& receiveDir,
                                              std::shared_ptr<storage::HistoryStore> history,
                                              ChangeCallback onChange, IncomingCallback onIncoming,
                                              ReceiverOptions options) {
  if (auto st = storage::MkdirAll(receiveDir, 0755); !st) return Fail(st.error());
  // Must come before Start: with no isLive check every matching folder counts as abandoned, and a
  // running upload's staging folder would be removed too.
  RemoveLeftoverStaging(receiveDir, nullptr);
  auto impl = std::make_shared<ReceiverImpl>(identity, receiveDir, std::move(history), std::move(onChange),
                                             std::move(onIncoming), std::move(options));
  if (auto st = impl->Start(listenAddress); !st) {
    // No Receiver exists yet whose destructor would do this, so a failed start is closed here
    // before the error is returned.
    impl->Close();
    return Fail(st.error());
  }
  return std::make_unique<Receiver>(std::move(impl));
}

}  // namespace quornale::receiver
