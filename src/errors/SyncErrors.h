#pragma once
// Agent error codes: 10^12 + n, with a name per code and a user message for
// some. Header-only constants so that layers below the core can test codes.

#include <cstddef>
#include <cstdint>
#include <string>

// Signed so that SE_INVALID_ERROR (all bits set) reads as -1.
using SYNC_ERROR = int64_t;

constexpr SYNC_ERROR kSyncErrorBase = 1000000000000LL;  // 0xE8D4A51000

constexpr SYNC_ERROR SE_NO_ERROR = 0;
constexpr SYNC_ERROR SE_INVALID_ERROR = -1;
constexpr SYNC_ERROR SE_MASK_NON_OVERLAP = kSyncErrorBase + 0;
constexpr SYNC_ERROR SE_INVALID_PARAMETER = kSyncErrorBase + 1;
constexpr SYNC_ERROR SE_OPERATION_DENIED = kSyncErrorBase + 2;
constexpr SYNC_ERROR SE_UNKNOWN_ERROR = kSyncErrorBase + 3;
constexpr SYNC_ERROR SE_UNMANAGED_FOLDER = kSyncErrorBase + 4;
constexpr SYNC_ERROR SE_NO_OWNER_PERMISSIONS = kSyncErrorBase + 5;
constexpr SYNC_ERROR SE_OPERATION_DELAYED = kSyncErrorBase + 6;
constexpr SYNC_ERROR SE_MISSING_REQUIRED_PARAMETER = kSyncErrorBase + 7;
constexpr SYNC_ERROR SE_INVALID_PARAMETER_VALUE = kSyncErrorBase + 8;
constexpr SYNC_ERROR SE_OBJECT_NOT_FOUND = kSyncErrorBase + 9;
constexpr SYNC_ERROR SE_OBJECT_EXISTS = kSyncErrorBase + 10;
constexpr SYNC_ERROR SE_NO_TRACKER_CONNECTION = kSyncErrorBase + 11;
constexpr SYNC_ERROR SE_NO_NETWORK = kSyncErrorBase + 12;
constexpr SYNC_ERROR SE_NO_TRACKER_LIST_ERROR = kSyncErrorBase + 13;
constexpr SYNC_ERROR SE_NO_RELAY_CONNECTION = kSyncErrorBase + 14;
constexpr SYNC_ERROR SE_NOT_ENOUGH_MEMORY = kSyncErrorBase + 15;
constexpr SYNC_ERROR SE_OPERATION_ABORTED = kSyncErrorBase + 16;
constexpr SYNC_ERROR SE_POST_COMMAND_FAILED = kSyncErrorBase + 17;
constexpr SYNC_ERROR SE_PRE_COMMAND_FAILED = kSyncErrorBase + 18;
constexpr SYNC_ERROR SE_COMPLETE_COMMAND_FAILED = kSyncErrorBase + 19;
constexpr SYNC_ERROR SE_BIND_PORT_BUSY = kSyncErrorBase + 20;
constexpr SYNC_ERROR SE_NO_WARNING = kSyncErrorBase + 22;
constexpr SYNC_ERROR SE_OPERATION_IS_QUEUED = kSyncErrorBase + 23;
constexpr SYNC_ERROR SE_RUNNING_OUT_OF_FREE_SPACE = kSyncErrorBase + 24;
constexpr SYNC_ERROR SE_MASTER_FOLDER_ERROR = kSyncErrorBase + 25;
constexpr SYNC_ERROR SE_RELAY_CONNECTION_ONLY = kSyncErrorBase + 27;
constexpr SYNC_ERROR SE_NO_ONLINE_PEERS = kSyncErrorBase + 28;
constexpr SYNC_ERROR SE_SETTINGS_NO_ACCESS = kSyncErrorBase + 29;
constexpr SYNC_ERROR SE_NO_MANAGEMENT_SERVER_CONNECTION = kSyncErrorBase + 30;
constexpr SYNC_ERROR SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT = kSyncErrorBase + 31;
constexpr SYNC_ERROR SE_SHUTTING_DOWN = kSyncErrorBase + 32;
constexpr SYNC_ERROR SE_TOO_MANY_OPEN_FILES = kSyncErrorBase + 33;
constexpr SYNC_ERROR SE_SCRIPT_STDERR = kSyncErrorBase + 34;
constexpr SYNC_ERROR SE_POLICY_JSON_ERROR = kSyncErrorBase + 35;
constexpr SYNC_ERROR SE_MANAGEMENT_SERVER_BAD_ADDRESS = kSyncErrorBase + 36;
constexpr SYNC_ERROR SE_SCRIPT_ABORTED_DURING_SHUTDOWN = kSyncErrorBase + 37;
constexpr SYNC_ERROR SE_CLEANUP_FAILED = kSyncErrorBase + 38;
constexpr SYNC_ERROR SE_PRE_MOVE_COMMAND_FAILED = kSyncErrorBase + 39;
constexpr SYNC_ERROR SE_MOVE_FILES_INPLACE_FAILED = kSyncErrorBase + 40;
constexpr SYNC_ERROR SE_FS_NO_FOLDER = kSyncErrorBase + 100;
constexpr SYNC_ERROR SE_FS_NO_PERMISSIONS = kSyncErrorBase + 101;
constexpr SYNC_ERROR SE_FS_NOT_ENOUGH_FREE_SPACE = kSyncErrorBase + 102;
constexpr SYNC_ERROR SE_FS_NOT_MOUNTED_FOLDER = kSyncErrorBase + 103;
constexpr SYNC_ERROR SE_FS_INVALID_FOLDER_OWNERSHIP = kSyncErrorBase + 104;
constexpr SYNC_ERROR SE_FS_FOLDER_NOT_EMPTY = kSyncErrorBase + 105;
constexpr SYNC_ERROR SE_FS_RO_FOLDER_NOT_EMPTY = kSyncErrorBase + 106;
constexpr SYNC_ERROR SE_FS_INVALID_MUTEX_FILE = kSyncErrorBase + 107;
constexpr SYNC_ERROR SE_FS_RESTRICTED_AREA = kSyncErrorBase + 108;
constexpr SYNC_ERROR SE_FS_FOLDER_EXISTS = kSyncErrorBase + 109;
constexpr SYNC_ERROR SE_FS_DATABASE_ERROR = kSyncErrorBase + 110;
constexpr SYNC_ERROR SE_FS_ACCESS_REVOKED = kSyncErrorBase + 111;
constexpr SYNC_ERROR SE_FS_LOCKED_FILES = kSyncErrorBase + 112;
constexpr SYNC_ERROR SE_FS_CANNOT_WRITE_ACL = kSyncErrorBase + 113;
constexpr SYNC_ERROR SE_FS_FILE_WAS_MODIFIED = kSyncErrorBase + 114;
constexpr SYNC_ERROR SE_FS_INVALIDATED_FILE = kSyncErrorBase + 115;
constexpr SYNC_ERROR SE_FS_CANNOT_READ_ACL = kSyncErrorBase + 116;
constexpr SYNC_ERROR SE_FS_CANNOT_SET_MODIFICATION_TIME = kSyncErrorBase + 117;
constexpr SYNC_ERROR SE_FS_INVALID_FILENAME = kSyncErrorBase + 118;
constexpr SYNC_ERROR SE_FS_TOO_BIG_FILE = kSyncErrorBase + 119;
constexpr SYNC_ERROR SE_FS_FILE_PERMISSIONS_ERROR = kSyncErrorBase + 120;
constexpr SYNC_ERROR SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH = kSyncErrorBase + 121;
constexpr SYNC_ERROR SE_FS_MALFORMED_CLOUD_PATH = kSyncErrorBase + 122;
constexpr SYNC_ERROR SE_FS_TOO_MANY_SUBSCRIPTIONS = kSyncErrorBase + 123;
constexpr SYNC_ERROR SE_FS_CONFLICT_FILENAME = kSyncErrorBase + 124;
constexpr SYNC_ERROR SE_FS_UNSUPPORT_SYMLINK = kSyncErrorBase + 125;
constexpr SYNC_ERROR SE_FS_INVALID_PATH = kSyncErrorBase + 126;
constexpr SYNC_ERROR SE_FS_CLOUD_ERROR = kSyncErrorBase + 127;
constexpr SYNC_ERROR SE_FS_INVALID_MODIFICATION_TIME = kSyncErrorBase + 128;
constexpr SYNC_ERROR SE_FS_INVALID_UNICODE_IN_FILE_NAME = kSyncErrorBase + 129;
constexpr SYNC_ERROR SE_FS_CANT_LIST_FOLDER = kSyncErrorBase + 130;
constexpr SYNC_ERROR SE_FS_DEHYDRATE_POSTPONED = kSyncErrorBase + 131;
constexpr SYNC_ERROR SE_FS_CANNOT_READ_OWNER_GROUP_ACL = kSyncErrorBase + 132;
constexpr SYNC_ERROR SE_FS_CANT_WRITE_FILE = kSyncErrorBase + 133;
constexpr SYNC_ERROR SE_FS_CANT_READ_FILE = kSyncErrorBase + 134;
constexpr SYNC_ERROR SE_FS_PLACEHOLDER_ERROR = kSyncErrorBase + 135;
constexpr SYNC_ERROR SE_FS_CANT_MOVE_TO_ARCHIVE = kSyncErrorBase + 136;
constexpr SYNC_ERROR SE_FS_CANT_DELETE_ARCHIVE_FILE = kSyncErrorBase + 137;
constexpr SYNC_ERROR SE_FS_CANT_MOVE_SUFFIX = kSyncErrorBase + 138;
constexpr SYNC_ERROR SE_FS_ERROR_CREATE_FILE = kSyncErrorBase + 139;
constexpr SYNC_ERROR SE_FS_EXCESSIVE_FUTURE_MODIFY_TIME = kSyncErrorBase + 140;
constexpr SYNC_ERROR SE_FS_CLOUD_AGENT_BEING_THROTTLED = kSyncErrorBase + 141;
constexpr SYNC_ERROR SE_FS_INVALID_SYMLINK = kSyncErrorBase + 142;
constexpr SYNC_ERROR SE_FS_CANT_WRITE_FS_META = kSyncErrorBase + 143;
constexpr SYNC_ERROR SE_FS_FILE_UPDATE_COLLISION = kSyncErrorBase + 144;
constexpr SYNC_ERROR SE_FS_FILE_CHANGED = kSyncErrorBase + 145;
constexpr SYNC_ERROR SE_FS_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE = kSyncErrorBase + 146;
constexpr SYNC_ERROR SE_SM_DUPLICATE_FOLDER = kSyncErrorBase + 200;
constexpr SYNC_ERROR SE_SM_INVALID_SECRET = kSyncErrorBase + 201;
constexpr SYNC_ERROR SE_SM_SYNC_FOLDER_INSIDE_FOLDER = kSyncErrorBase + 202;
constexpr SYNC_ERROR SE_SM_FOLDER_INSIDE_SYNC_FOLDER = kSyncErrorBase + 203;
constexpr SYNC_ERROR SE_SM_INVALID_FOLDER_TYPE = kSyncErrorBase + 204;
constexpr SYNC_ERROR SE_SM_NO_IDENTITY = kSyncErrorBase + 205;
constexpr SYNC_ERROR SE_SM_PARENT_NESTED_FOLDER = kSyncErrorBase + 206;
constexpr SYNC_ERROR SE_SM_NOT_INITIALIZED = kSyncErrorBase + 207;
constexpr SYNC_ERROR SE_SM_CHILD_NESTED_FOLDER = kSyncErrorBase + 208;
constexpr SYNC_ERROR SE_SM_INVALID_IDENTITY = kSyncErrorBase + 209;
constexpr SYNC_ERROR SE_SM_SYNC_FOLDER_DELETE_PENDING = kSyncErrorBase + 210;
constexpr SYNC_ERROR SE_SM_SCRIPTS_ARE_FORBIDDEN = kSyncErrorBase + 211;
constexpr SYNC_ERROR SE_SM_TAGS_CONDITION = kSyncErrorBase + 212;
constexpr SYNC_ERROR SE_MC_EXCESSIVE_TIME_DIFF = kSyncErrorBase + 300;
constexpr SYNC_ERROR SE_MC_INVALID_MESSAGE = kSyncErrorBase + 301;
constexpr SYNC_ERROR SE_MC_INVALID_HASH = kSyncErrorBase + 302;
constexpr SYNC_ERROR SE_MC_INVALID_OR_MISSING_PARAMETER = kSyncErrorBase + 303;
constexpr SYNC_ERROR SE_MC_DICTIONARY_CREATION_ERROR = kSyncErrorBase + 304;
constexpr SYNC_ERROR SE_MC_FILE_ENTRY_CREATION_ERROR = kSyncErrorBase + 305;
constexpr SYNC_ERROR SE_MC_BAD_SIGNATURE = kSyncErrorBase + 306;
constexpr SYNC_ERROR SE_MC_HASH_CHANGED_DURING_MERGE = kSyncErrorBase + 307;
constexpr SYNC_ERROR SE_MC_INVALID_ACL = kSyncErrorBase + 308;
constexpr SYNC_ERROR SE_MC_INCOMPATIBLE_SETTINGS = kSyncErrorBase + 309;
constexpr SYNC_ERROR SE_SD_SEVERAL_FOLDERS_SELECTED = kSyncErrorBase + 400;
constexpr SYNC_ERROR SE_SD_DIRECTORY_NOT_EXISTS = kSyncErrorBase + 401;
constexpr SYNC_ERROR SE_SD_OPERATION_DELAYED = kSyncErrorBase + 402;
constexpr SYNC_ERROR SE_SD_CANT_SHARE_PENDING_FOLDER = kSyncErrorBase + 403;
constexpr SYNC_ERROR SE_SD_SYNC_FOLDER_NOT_FOUND = kSyncErrorBase + 404;
constexpr SYNC_ERROR SE_SD_SYNC_PATH_NOT_FOUND = kSyncErrorBase + 405;
constexpr SYNC_ERROR SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES = kSyncErrorBase + 406;
constexpr SYNC_ERROR SE_SD_SS_FOLDER_IS_DISABLED = kSyncErrorBase + 407;
constexpr SYNC_ERROR SE_SD_SS_FOLDER_IS_PAUSED = kSyncErrorBase + 408;
constexpr SYNC_ERROR SE_SD_SS_FOLDER_IS_SYNCING = kSyncErrorBase + 409;
constexpr SYNC_ERROR SE_SD_SS_UNKNOWN_PLACEHOLDER = kSyncErrorBase + 410;
constexpr SYNC_ERROR SE_SD_SS_INCORRECT_PLACEHOLDER = kSyncErrorBase + 411;
constexpr SYNC_ERROR SE_SD_CANT_SHARE_ITEMS = kSyncErrorBase + 412;
constexpr SYNC_ERROR SE_WU_PASSWORD_MISMATCH = kSyncErrorBase + 502;
constexpr SYNC_ERROR SE_WU_PASSWORD_EMPTY = kSyncErrorBase + 503;
constexpr SYNC_ERROR SE_WU_MISSING_USERNAME = kSyncErrorBase + 504;
constexpr SYNC_ERROR SE_WU_TOO_MANY_CONNECTIONS = kSyncErrorBase + 505;
constexpr SYNC_ERROR SE_WU_CONNECTION_NOT_INITIALIZED = kSyncErrorBase + 506;
constexpr SYNC_ERROR SE_MF_ALREADY_EXISTS = kSyncErrorBase + 601;
constexpr SYNC_ERROR SE_MF_NOT_EXISTS = kSyncErrorBase + 602;
constexpr SYNC_ERROR SE_MF_INCOMPATIBLE_DEVICE = kSyncErrorBase + 603;
constexpr SYNC_ERROR SE_SL_INVALID_LINK = kSyncErrorBase + 800;
constexpr SYNC_ERROR SE_SL_UNSUPPORTED_VERSION = kSyncErrorBase + 801;
constexpr SYNC_ERROR SE_TRACKER_NOT_RESPONDING = kSyncErrorBase + 0x8001;
constexpr SYNC_ERROR SE_TRACKER_CONNECTION_CLOSED = kSyncErrorBase + 0x8002;
constexpr SYNC_ERROR SE_RATE_LIMIT_TOO_LOW_FOR_UDP = kSyncErrorBase + 0x9001;
constexpr SYNC_ERROR SE_NET_TUNNEL_COMPRESSION_MISCONFIG = kSyncErrorBase + 0x9002;
constexpr SYNC_ERROR SE_NET_TIMEOUT = kSyncErrorBase + 0x9003;
constexpr SYNC_ERROR SE_NET_TCP_ERROR = kSyncErrorBase + 0x9004;
constexpr SYNC_ERROR SE_NET_UTP_ERROR = kSyncErrorBase + 0x9005;
constexpr SYNC_ERROR SE_NET_UTP2_ERROR = kSyncErrorBase + 0x9006;
constexpr SYNC_ERROR SE_NET_COMPRESSION_ERROR = kSyncErrorBase + 0x9007;
constexpr SYNC_ERROR SE_NET_STREAM_ERROR = kSyncErrorBase + 0x9008;
constexpr SYNC_ERROR SE_NET_PROTOCOL_DISABLED = kSyncErrorBase + 0x9009;
constexpr SYNC_ERROR SE_NET_PEER_DISALLOWED = kSyncErrorBase + 0x900A;
constexpr SYNC_ERROR SE_NET_REQUEST_RESTART = kSyncErrorBase + 0x900B;
constexpr SYNC_ERROR SE_NET_RESTART = kSyncErrorBase + 0x900C;
constexpr SYNC_ERROR SE_ENC_UNKNOWN_ERROR = kSyncErrorBase + 0x900D;
constexpr SYNC_ERROR SE_ENC_FORBIDDEN_BY_REMOTE = kSyncErrorBase + 0x900E;
constexpr SYNC_ERROR SE_ENC_PEER_VERIFY_ERROR = kSyncErrorBase + 0x900F;
constexpr SYNC_ERROR SE_ENC_NEGOTIATION_ERROR = kSyncErrorBase + 0x9010;
constexpr SYNC_ERROR SE_ENC_UNKNOWN_SHARE_ERROR = kSyncErrorBase + 0x9011;
constexpr SYNC_ERROR SE_ENC_FATAL_ERROR = kSyncErrorBase + 0x9012;
constexpr SYNC_ERROR SE_ENC_SRP_ERROR = kSyncErrorBase + 0x9013;
constexpr SYNC_ERROR SE_ENC_TLS_ERROR = kSyncErrorBase + 0x9014;
constexpr SYNC_ERROR SE_HTTP_API_INIT_ERROR = kSyncErrorBase + 0x9015;
constexpr SYNC_ERROR SE_HTTP_UI_INIT_ERROR = kSyncErrorBase + 0x9016;
constexpr SYNC_ERROR SE_HTTP_CLIENT_ERROR = kSyncErrorBase + 0x9017;
constexpr SYNC_ERROR SE_HTTP_CLIENT_INCOMPLETE_HEADER = kSyncErrorBase + 0x9018;
constexpr SYNC_ERROR SE_HTTP_CLIENT_INCOMPLETE_BODY = kSyncErrorBase + 0x9019;
constexpr SYNC_ERROR SE_NET_UTP3_ERROR = kSyncErrorBase + 0x901A;
constexpr SYNC_ERROR SE_SYNC_ID_ACCESS_DENIED = kSyncErrorBase + 0x901B;
constexpr SYNC_ERROR SE_SYNC_ID_DELETED = kSyncErrorBase + 0x901C;
constexpr SYNC_ERROR SE_SYNC_ID_CORRUPTED = kSyncErrorBase + 0x901D;
constexpr SYNC_ERROR SE_STUCK_JOBS_ACTIVITY_ERROR = kSyncErrorBase + 0x901E;
constexpr SYNC_ERROR SE_FILE_ENTRY = kSyncErrorBase + 0x901F;
constexpr SYNC_ERROR SE_CONNECTION_THROTTLING = kSyncErrorBase + 0x9020;
constexpr SYNC_ERROR SE_CONNECTION_EOF = kSyncErrorBase + 0x9021;
constexpr SYNC_ERROR SE_CF_API_NOT_AVAILABLE = kSyncErrorBase + 0x9022;
constexpr SYNC_ERROR SE_CF_REGISTRY_INIT_FAILED = kSyncErrorBase + 0x9023;
constexpr SYNC_ERROR SE_CF_FAILED_TO_REGISTER = kSyncErrorBase + 0x9024;
constexpr SYNC_ERROR SE_CF_FAILED_TO_CONNECT = kSyncErrorBase + 0x9025;
constexpr SYNC_ERROR SE_CF_FAILED_TO_DISCONNECT = kSyncErrorBase + 0x9026;
constexpr SYNC_ERROR SE_CF_FAILED_TO_UNREGISTER = kSyncErrorBase + 0x9027;
constexpr SYNC_ERROR SE_NET_DNS_LOOKUP_FAILED = kSyncErrorBase + 0x9028;
constexpr SYNC_ERROR SE_FUSE_MOUNT_FAILED = kSyncErrorBase + 0x9029;
constexpr SYNC_ERROR SE_FUSE_UNMOUNTED = kSyncErrorBase + 0x902A;
constexpr SYNC_ERROR SE_FUSE_ALREADY_MOUNTED = kSyncErrorBase + 0x902B;
constexpr SYNC_ERROR SE_FUSE_MOUNT_NOT_EMPTY = kSyncErrorBase + 0x902C;
constexpr SYNC_ERROR SE_FUSE_WAITING_KEXT = kSyncErrorBase + 0x902D;
constexpr SYNC_ERROR SE_FUSE_CHANGING_MOUNTPOINT_FORBIDDEN = kSyncErrorBase + 0x902E;
constexpr SYNC_ERROR SE_FUSE_APPS_PREVENT_UNMOUNT = kSyncErrorBase + 0x902F;
constexpr SYNC_ERROR SE_FUSE_RESTRICTED_AREA = kSyncErrorBase + 0x9030;
constexpr SYNC_ERROR SE_LOGFILE_ERROR = kSyncErrorBase + 0x9031;
constexpr SYNC_ERROR SE_FILENAME_PRIORITY_ERROR = kSyncErrorBase + 0x9032;
constexpr SYNC_ERROR SE_PEERS_POLICY_INVALID_USE = kSyncErrorBase + 0x9033;
constexpr SYNC_ERROR SE_TORRENT_INIT_ERROR = kSyncErrorBase + 0x9034;
constexpr SYNC_ERROR SE_TORRENT_FILE_CANT_SEED = kSyncErrorBase + 0x9035;
constexpr SYNC_ERROR SE_TORRENT_FILE_NOT_FOUND = kSyncErrorBase + 0x9036;
constexpr SYNC_ERROR SE_NO_PRIORITY_PEERS_ONLINE = kSyncErrorBase + 0x9037;
constexpr SYNC_ERROR SE_POST_DOWNLOAD_ERROR = kSyncErrorBase + 0x9038;
constexpr SYNC_ERROR SE_RECHECK_SUFFIX_FILE = kSyncErrorBase + 0x9039;
constexpr SYNC_ERROR SE_RECHECK_FILE = kSyncErrorBase + 0x903A;
constexpr SYNC_ERROR SE_WRITE_FILE = kSyncErrorBase + 0x903B;
constexpr SYNC_ERROR SE_INACTIVE_TORRENT_TIMEOUT = kSyncErrorBase + 0x903C;
constexpr SYNC_ERROR SE_CONFIG_DECRYPT_FAILED = kSyncErrorBase + 0x903D;
constexpr SYNC_ERROR SE_CLUSTER_NOT_APPROVED_BY_LEADER = kSyncErrorBase + 0x903E;
constexpr SYNC_ERROR SE_CLUSTER_BAD_CONFIG = kSyncErrorBase + 0x903F;
constexpr SYNC_ERROR SE_CLUSTER_VERSION_IS_OLD = kSyncErrorBase + 0x9040;
constexpr SYNC_ERROR SE_FS_NOTIFICATIONS_LOST = kSyncErrorBase + 0x9041;
constexpr SYNC_ERROR SE_FS_ATIME_UPDATE_DISABLED = kSyncErrorBase + 0x9042;
constexpr SYNC_ERROR SE_FOLLOWER_USES_DIFFERENT_STORAGE = kSyncErrorBase + 0x9043;
constexpr SYNC_ERROR SE_NET_GOT_BETTER_TUNNEL = kSyncErrorBase + 0x9044;
constexpr SYNC_ERROR SE_SL_DRIVER_ERROR = kSyncErrorBase + 0x9045;
constexpr SYNC_ERROR SE_SL_SERVER_CONNECTION_LOST = kSyncErrorBase + 0x9046;

// Name of the value, "" when it has none. Exact 64-bit match only.
std::string SyncErrorName(SYNC_ERROR code);
// User message: "" for 0, the table's message, else the name, else the
// localized "Unknown error %Lu".
std::string SyncErrorMessage(SYNC_ERROR code);
// The value named exactly (case-sensitive); SE_INVALID_ERROR when none.
SYNC_ERROR SyncErrorFromName(const std::string& name);
// The message, then ": " and the detail when the detail is not empty.
std::string SyncErrorMessageWithDetail(SYNC_ERROR code, const std::string& detail);

// One row of the generated table.
struct SyncErrorRow {
    enum TextKind : uint8_t {
        kName,                  // no message: the name stands in
        kAsIs,                  // returned as written
        kLocalized,             // translated first
        kProductName,           // a format taking the product name
        kLocalizedProductName,  // translated, then the product-name format
    };
    SYNC_ERROR code;
    const char* name;
    const char* message;  // null for kName
    TextKind kind;
};

// Sorted by code (signed), every named value once.
extern const SyncErrorRow kSyncErrorRows[];
extern const size_t kSyncErrorRowCount;
