#pragma once
// Preparing a received policy before it is applied and stored: shared
// preferences and file policies become copies in each job, and every secret
// it carries (folder, cluster, cloud storage) is encrypted with the settings
// master key, so the stored policy holds none in clear. Also the agent-tags
// step and the TAG_ macros transfer jobs receive.
//
// Threads: the core thread, with the core lock held.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AgentTags;
class BencodedDict;
class BencodedList;
class SyncManager;

using TagMacros = std::vector<std::pair<std::string, std::string>>;

// client: printed in the "JQV[%p]: " log lines.
void PreparePolicy(BencodedDict& policy, const void* client);

// A text under key naming an entry of table becomes a copy of that entry
// under newKey (null: key). A missing entry is logged and the text stays.
void ResolveSharedReference(BencodedDict& item, const BencodedDict* table, const char* key, const char* newKey,
                            const void* client);

// Replaces the dictionary's "secret" by its encrypted form; the plain bytes
// are overwritten.
void EncryptSecretEntry(BencodedDict& dict);
// The values ("v") of a job's "key_tokens", which open the folder to agents
// as its secret does.
void EncryptKeyTokens(BencodedDict& job);

// 2 when the tags were taken (the core's set replaced, listeners not told),
// 1 when the list was refused and the tags stay.
uint32_t ApplyTags(const BencodedList& tags, SyncManager& core);

// ("TAG_" + name, value) per tag, in ascending name order.
void UpdateTagMacros(const AgentTags& tags, TagMacros& macros);
