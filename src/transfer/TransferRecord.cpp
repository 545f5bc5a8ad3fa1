#include "transfer/BaseTransfer.h"

bool BaseTransfer::Load(const BencodedDict&, bool, std::shared_ptr<void>) { return false; }
void BaseTransfer::Serialize(BencodeWriter&) {}
void BaseTransfer::SerializeFields(BencodeWriter&) {}
void BaseTransfer::LoadStatistics(const BencodedDict&) {}
void BaseTransfer::SaveStatistics(BencodeWriter&) const {}
void BaseTransfer::GetTrafficTotals(TransferStats&) const {}
void BaseTransfer::UpdateSpeeds() {}
void BaseTransfer::OnBytesSent(uint64_t) {}
void BaseTransfer::OnBytesReceived(uint64_t) {}
void BaseTransfer::LoadKnownHosts(const BencodedDict&) {}
