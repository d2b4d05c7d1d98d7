// The property tags and table columns of the messaging layer (MS-OXPROPS
// names): what a folder, a message, a recipient and an attachment keep, and
// the columns of the tables that list them (MS-PST 2.4.4 and 2.4.6).
// Internal to store/pst/messaging.
#pragma once

#include "store/pst/ltp/ltp.h"

#include <vector>

namespace pst::messaging::schema {

using ltp::makeTag;
using ltp::PropTag;
using namespace ltp;  // the PropType names

// Message store
constexpr PropTag PidTagRecordKey = makeTag(0x0FF9, PtypBinary);
// PidTagDisplayName names more than one kind of object. It is the store's name, a folder's name in
// hierarchyColumns, the display name column of associated contents and a recipient's name in
// recipientColumns, so a change to its type reaches every one of those tables.
constexpr PropTag PidTagDisplayName = makeTag(0x3001, PtypString);
// Holds kValidFolders, a bit mask with one bit for each special folder whose entry identifier the
// store carries.
constexpr PropTag PidTagValidFolderMask = makeTag(0x35DF, PtypInteger32);
// Each of the four entry identifier properties holds the 24-byte value that entryId builds from
// the store's UID and the NID of one of the special folders StoreBuilder keeps.
constexpr PropTag PidTagIpmSubTreeEntryId = makeTag(0x35E0, PtypBinary);
constexpr PropTag PidTagIpmWastebasketEntryId = makeTag(0x35E3, PtypBinary);
constexpr PropTag PidTagFinderEntryId = makeTag(0x35E7, PtypBinary);
constexpr PropTag PidTagCommonViewsEntryId = makeTag(0x35E6, PtypBinary);
constexpr PropTag PidTagComment = makeTag(0x3004, PtypString);
constexpr PropTag PidTagPstLrNoRestrictions = makeTag(0x6633, PtypBoolean);
// A 32-bit integer, so the CRC-32 of a password is kept as its raw bits; passwordCrc reads 0 or an
// absent value as no password.
constexpr PropTag PidTagPstPassword = makeTag(0x67FF, PtypInteger32);
// FOLDER_IPM_SUBTREE_VALID, FOLDER_IPM_WASTEBASKET_VALID,
// FOLDER_COMMON_VIEWS_VALID, FOLDER_FINDER_VALID
constexpr std::int32_t kValidFolders = 0x01 | 0x08 | 0x40 | 0x80;

// Folders
constexpr PropTag PidTagContentCount = makeTag(0x3602, PtypInteger32);
// These two counts are hierarchy columns as well as folder properties, so a folder's row in its
// parent's hierarchy table must change whenever they do.
constexpr PropTag PidTagContentUnreadCount = makeTag(0x3603, PtypInteger32);
// A boolean flag, not a count of subfolders.
constexpr PropTag PidTagSubfolders = makeTag(0x360A, PtypBoolean);
constexpr PropTag PidTagContainerClass = makeTag(0x3613, PtypString);
// Both hidden counters are also hierarchy columns, listed after PidTagContainerClass.
constexpr PropTag PidTagPstHiddenCount = makeTag(0x6635, PtypInteger32);
constexpr PropTag PidTagPstHiddenUnread = makeTag(0x6636, PtypInteger32);
// The replication properties appear in both hierarchyColumns and contentsColumns; the two
// copied-from ones appear in contentsColumns only.
constexpr PropTag PidTagReplItemid = makeTag(0x0E30, PtypBinary);
constexpr PropTag PidTagReplChangenum = makeTag(0x0E33, PtypInteger64);
constexpr PropTag PidTagReplVersionHistory = makeTag(0x0E34, PtypBinary);
constexpr PropTag PidTagReplFlags = makeTag(0x0E38, PtypInteger32);
constexpr PropTag PidTagReplCopiedfromVersionhistory = makeTag(0x0E3C, PtypBinary);
constexpr PropTag PidTagReplCopiedfromItemid = makeTag(0x0E3D, PtypBinary);
// The last column of searchContentsColumns, and of the tables here the only one with a parent NID
// column.
constexpr PropTag PidTagLtpParentNid = makeTag(0x67F1, PtypInteger32);
constexpr PropTag PidTagReceiveFolderNid = makeTag(0x6605, PtypInteger32);
// The change key is a contents column but not a hierarchy column.
constexpr PropTag PidTagChangeKey = makeTag(0x3013, PtypBinary);

// Messages
constexpr PropTag PidTagImportance = makeTag(0x0017, PtypInteger32);
// A message's properties feed its contents table row, so a value changed here also changes that
// row's cells.
constexpr PropTag PidTagMessageClass = makeTag(0x001A, PtypString);
constexpr PropTag PidTagSensitivity = makeTag(0x0036, PtypInteger32);
constexpr PropTag PidTagSubject = makeTag(0x0037, PtypString);
constexpr PropTag PidTagClientSubmitTime = makeTag(0x0039, PtypTime);
constexpr PropTag PidTagSentRepresentingName = makeTag(0x0042, PtypString);
constexpr PropTag PidTagMessageToMe = makeTag(0x0057, PtypBoolean);
constexpr PropTag PidTagMessageCcMe = makeTag(0x0058, PtypBoolean);
constexpr PropTag PidTagConversationTopic = makeTag(0x0070, PtypString);
constexpr PropTag PidTagConversationIndex = makeTag(0x0071, PtypBinary);
constexpr PropTag PidTagDisplayCc = makeTag(0x0E03, PtypString);
constexpr PropTag PidTagDisplayTo = makeTag(0x0E04, PtypString);
constexpr PropTag PidTagMessageDeliveryTime = makeTag(0x0E06, PtypTime);
constexpr PropTag PidTagMessageFlags = makeTag(0x0E07, PtypInteger32);
// A 32-bit size, filled in by StoreBuilder::addMessage from the message's content.
constexpr PropTag PidTagMessageSize = makeTag(0x0E08, PtypInteger32);
constexpr PropTag PidTagMessageStatus = makeTag(0x0E17, PtypInteger32);
// Set by addMessage together with kMessageFlagHasAttach in PidTagMessageFlags, so the two never
// disagree for a message built there.
constexpr PropTag PidTagHasAttachments = makeTag(0x0E1B, PtypBoolean);
constexpr PropTag PidTagItemTemporaryFlags = makeTag(0x1097, PtypInteger32);
// The creation time is not a contents column, but PidTagLastModificationTime is.
constexpr PropTag PidTagCreationTime = makeTag(0x3007, PtypTime);
constexpr PropTag PidTagLastModificationTime = makeTag(0x3008, PtypTime);
constexpr PropTag PidTagSecureSubmitFlags = makeTag(0x65C6, PtypInteger32);
// Bits of PidTagMessageFlags that can be combined: a message with flags 0x11 is read and has
// attachments, and masking with 0x10 tests the attachment bit alone.
constexpr std::int32_t kMessageFlagRead = 0x01;
constexpr std::int32_t kMessageFlagHasAttach = 0x10;

// Recipients
constexpr PropTag PidTagRecipientType = makeTag(0x0C15, PtypInteger32);
// recipientColumns takes these recipient tags together with PidTagRecordKey and PidTagDisplayName
// from the message store group.
constexpr PropTag PidTagResponsibility = makeTag(0x0E0F, PtypBoolean);
constexpr PropTag PidTagObjectType = makeTag(0x0FFE, PtypInteger32);
constexpr PropTag PidTagEntryId = makeTag(0x0FFF, PtypBinary);
constexpr PropTag PidTagAddressType = makeTag(0x3002, PtypString);
constexpr PropTag PidTagEmailAddress = makeTag(0x3003, PtypString);
constexpr PropTag PidTagSearchKey = makeTag(0x300B, PtypBinary);
constexpr PropTag PidTagDisplayType = makeTag(0x3900, PtypInteger32);
// A second display name column, typed PtypString like the first, listed after PidTagDisplayType.
constexpr PropTag PidTag7BitDisplayName = makeTag(0x39FF, PtypString);
constexpr PropTag PidTagSendRichInfo = makeTag(0x3A40, PtypBoolean);

// Attachments
constexpr PropTag PidTagAttachSize = makeTag(0x0E20, PtypInteger32);
// Not one of attachmentColumns, which has only size, filename, method and rendering position.
constexpr PropTag PidTagAttachNumber = makeTag(0x0E21, PtypInteger32);
// The binary data of an attachment whose method is kAttachByValue.
constexpr PropTag PidTagAttachDataBinary = makeTag(0x3701, PtypBinary);
constexpr PropTag PidTagAttachFilename = makeTag(0x3704, PtypString);
constexpr PropTag PidTagAttachMethod = makeTag(0x3705, PtypInteger32);
constexpr PropTag PidTagAttachLongFilename = makeTag(0x3707, PtypString);
constexpr PropTag PidTagRenderingPosition = makeTag(0x370B, PtypInteger32);
// The PidTagAttachMethod value for data kept in PidTagAttachDataBinary; attached messages use
// method 5, which has no constant here.
constexpr std::int32_t kAttachByValue = 1;

/// The property sets of named properties (MS-OXPROPS).
constexpr ltp::Guid PSETID_Common = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Used by standardNames for PidLidTaskStatus.
constexpr ltp::Guid PSETID_Task = {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Used by standardNames for the content-class string name.
constexpr ltp::Guid PS_INTERNET_HEADERS = {0x86, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

/// The named properties a new store knows from the start, as a new
/// Outlook file does (readers refuse a map without entries): those of
/// mail items.
inline std::vector<ltp::PropertyName> standardNames()
{
    // Builds a new vector on each call with nine entries. The seven with a number and an empty
    // string are numeric names, and the two with id 0 and a string are string names.
    return {
        {PSETID_Common, 0x8580, {}},               // PidLidInternetAccountName
        {PSETID_Common, 0x8581, {}},               // PidLidInternetAccountStamp
        {PSETID_Common, 0x8510, {}},               // PidLidSideEffects
        {PSETID_Common, 0x8503, {}},               // PidLidReminderSet
        {PSETID_Common, 0x8502, {}},               // PidLidReminderTime
        {PSETID_Common, 0x8552, {}},               // PidLidCurrentVersion
        {PSETID_Task, 0x8101, {}},                 // PidLidTaskStatus
        {ltp::kPsPublicStrings, 0, u"Keywords"},   // PidNameKeywords
        {PS_INTERNET_HEADERS, 0, u"content-class"},  // PidNameContentClass
    };
}

/// The columns of each table, as its template node has them.
inline const std::vector<PropTag> &hierarchyColumns()
{
    // A function-local static, built once on the first call; every caller gets a reference to the
    // same vector, whose order is the column order of the table.
    static const std::vector<PropTag> columns{
        PidTagReplItemid,   PidTagReplChangenum,   PidTagReplVersionHistory, PidTagReplFlags,
        PidTagDisplayName,  PidTagContentCount,    PidTagContentUnreadCount, PidTagSubfolders,
        PidTagContainerClass, PidTagPstHiddenCount, PidTagPstHiddenUnread};
    // Eleven columns: four of replication, then name, counts, subfolder flag, class and hidden
    // counts.
    return columns;
}

// Columns of a normal folder's contents table, one cell per tag in each message row.
inline const std::vector<PropTag> &contentsColumns()
{
    // Twenty-six columns, built once like the other lists.
    static const std::vector<PropTag> columns{
        PidTagImportance,        PidTagMessageClass,       PidTagSensitivity,
        PidTagSubject,           PidTagClientSubmitTime,   PidTagSentRepresentingName,
        PidTagMessageToMe,       PidTagMessageCcMe,        PidTagConversationTopic,
        PidTagConversationIndex, PidTagDisplayCc,          PidTagDisplayTo,
        PidTagMessageDeliveryTime, PidTagMessageFlags,     PidTagMessageSize,
        PidTagMessageStatus,     PidTagReplItemid,         PidTagReplChangenum,
        PidTagReplVersionHistory, PidTagReplFlags,         PidTagReplCopiedfromVersionhistory,
        PidTagReplCopiedfromItemid, PidTagItemTemporaryFlags, PidTagLastModificationTime,
        PidTagChangeKey,         PidTagSecureSubmitFlags};
    // The same vector on every call, so its order stays fixed for the process.
    return columns;
}

/// The columns of a search folder's contents table.
inline const std::vector<PropTag> &searchContentsColumns()
{
    // Seventeen columns; two are built in place from a number and a type because this schema names
    // no constant for them.
    static const std::vector<PropTag> columns{
        PidTagImportance,  PidTagMessageClass, PidTagSensitivity, PidTagSubject,
        PidTagSentRepresentingName, PidTagMessageToMe, PidTagMessageCcMe, PidTagDisplayCc,
        PidTagDisplayTo,   makeTag(0x0E05, PtypString), PidTagMessageDeliveryTime, PidTagMessageFlags,
        PidTagMessageSize, PidTagMessageStatus, makeTag(0x0E2A, PtypBoolean), PidTagLastModificationTime,
        PidTagLtpParentNid};
    // Ends with PidTagLtpParentNid, which no other column list here has.
    return columns;
}

/// The columns of the associated contents table: message class, flags,
/// status, display name, and the view descriptor properties of Outlook's
/// associated messages (PidTagViewDescriptor*, 0x7003 to 0x7007) with
/// those of the rules and address book (0x6800 to 0x682F).
inline const std::vector<PropTag> &associatedContentsColumns()
{
    // Thirteen columns, nine of them built in place from a number and a type.
    static const std::vector<PropTag> columns{
        PidTagMessageClass, PidTagMessageFlags, PidTagMessageStatus, PidTagDisplayName,
        makeTag(0x6800, PtypString), makeTag(0x6803, PtypBoolean), makeTag(0x6805, PtypMultipleInteger32),
        makeTag(0x682F, PtypString), makeTag(0x7003, PtypInteger32), makeTag(0x7004, PtypBinary),
        makeTag(0x7005, PtypBinary), makeTag(0x7006, PtypString), makeTag(0x7007, PtypInteger32)};
    // Returned by reference to the one static vector.
    return columns;
}

// Columns of a message's recipient table, with one row per recipient.
inline const std::vector<PropTag> &recipientColumns()
{
    // Twelve columns, PidTagRecipientType first.
    static const std::vector<PropTag> columns{
        PidTagRecipientType, PidTagResponsibility, PidTagRecordKey, PidTagObjectType,
        PidTagEntryId,       PidTagDisplayName,    PidTagAddressType, PidTagEmailAddress,
        PidTagSearchKey,     PidTagDisplayType,    PidTag7BitDisplayName, PidTagSendRichInfo};
    // Shared by every caller, like the other lists.
    return columns;
}

// Columns of a message's attachment table, with one row per attachment.
inline const std::vector<PropTag> &attachmentColumns()
{
    // Four columns; PidTagAttachLongFilename and PidTagAttachDataBinary are not among them.
    static const std::vector<PropTag> columns{PidTagAttachSize, PidTagAttachFilename, PidTagAttachMethod,
                                              PidTagRenderingPosition};
    // A reference to the static vector, valid for the life of the program.
    return columns;
}

}  // namespace pst::messaging::schema
