#pragma once
// A folder's tables for the entry form tests: an empty peer table, an ACL
// table and conversion tables bounded by the peer table, on a storage whose
// separator is '/'.
//
// Threads: one test thread; the tables lock themselves.

#include <cstdint>
#include <memory>
#include <string>

#include "events/PeerID.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/bencode/bencoding.h"

namespace testsupport {

struct EntryFormsFolder {
    ShareContext ctx;

    EntryFormsFolder() {
        ctx.separator = '/';
        ctx.peerIds = std::make_shared<PeerIDStorage>(nullptr);
        ctx.acls = std::make_shared<FSAclStorage>();
        auto peers = ctx.peerIds;
        ctx.conversionTables = std::make_shared<ConversionTableStorage>(
            ByteVector(), [peers] { return static_cast<uint32_t>(peers->Size()); });
    }

    static PeerID Peer(uint8_t fill) {
        PeerID p;
        p.bytes.fill(fill);
        return p;
    }
    uint32_t AddPeer(uint8_t fill) { return ctx.peerIds->GetOrAdd(Peer(fill)).first; }

    static BencodedDict PosixAcl(int64_t uid) {
        BencodedDict d;
        d.InsertInt("type", FSAclBase::kPosix);
        d.InsertInt64("uid", uid);
        d.InsertInt64("gid", 20);
        d.InsertInt64("perm", 0644);
        return d;
    }
    static BencodedDict WindowsAcl(const std::string& sddl) {
        BencodedDict d;
        d.InsertInt("type", FSAclBase::kWindows);
        d.InsertString("sddl", sddl.c_str());
        return d;
    }
    uint32_t InternAcl(const BencodedDict& dict) {
        BencodedDict copy(dict);
        std::unique_ptr<FSAclBase> acl = FSAclBase::FromDict(copy);
        return ctx.acls->Intern(acl).first;
    }
};

}  // namespace testsupport
