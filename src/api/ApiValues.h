#pragma once
// The dictionaries APIv1 replies carry for a folder, a file entry and a
// script, with the text forms of identifiers and hashes inside them. Every
// insert keeps a value already present under the same key.
//
// Threads: core thread (the serializers read the transfer and its files
// controller as they are at the call).

#include <string>

#include "core/transfer/BaseTransfer.h"

class TransferJob;
class BencodedDict;
class ByteVector;
class SyncFileEntry;

namespace ApiValues {

// Upper-case hexadecimal, two digits per byte.
std::string HexText(const ByteVector& bytes);

// The folder dictionary: identity, sizes, state flags, secret, cluster keys,
// warnings and errors, and with a files controller the tree's hash and time.
void SerializeFolder(BaseTransfer& transfer, BencodedDict& out);
// The folder dictionary with the folder's path, its virtual path, the
// difference counters and the selective flags; nothing without a transfer.
BencodedDict& AddTransferDiff(BaseTransfer* transfer, BencodedDict& out);
// The JSON text of that dictionary (what BencToJson gives for it), appended
// to json without building the dictionary: what a folder listing replies with.
void AppendTransferDiffJson(BaseTransfer& transfer, std::string& json);
// One element of the job list: the folder dictionary with the job's kind,
// state, times, status file and, by kind, its paths or its directory.
void SerializeJob(TransferJob& job, BencodedDict& out);
// The name of a job state number; "" outside the table.
const char* JobStateName(int state);
// "{jId:%Lu jrId:%Lu jobId:%S startId:%Ld}": a job's console identity in log lines.
std::string McInfoText(const BaseTransfer::MCInfo& info);
// One file entry of the transfer's tree.
BencodedDict& SerializeFileEntry(const SyncFileEntry& entry, BencodedDict& out, const BaseTransfer& transfer);
// The command as a script for each platform.
BencodedDict SerializeScript(const std::string& command);

}  // namespace ApiValues
