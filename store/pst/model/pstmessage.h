// The personal folder file (".pst") as a container of the message model: a
// message of the model (store/message) becomes a PST message, property by
// property, with its recipients, attachments and embedded messages, so
// that the same source gives the same properties in a message file and in
// a PST file.
#pragma once

#include "store/message/mimemapping.h"
#include "store/pst/messaging/message.h"
#include "store/pst/ndb/ndb.h"

#include <functional>
#include <memory>

namespace pst::model {

/// Gives a writer of a data tree in the file being written
/// (ndb::PstFile::writeData), for attachment values written in pieces.
using DataWriterFactory = std::function<std::unique_ptr<ndb::DataWriter>()>;

/// The PST form of a message of the model, tag by tag: strings as UTF-16LE,
/// values of a fixed size in their PST sizes, binaries and the values of
/// other types as they are, multiple strings and binaries in the file's
/// form of several values. An
/// attached message becomes the attachment's embedded message (attach
/// method 5); PR_ATTACH_DATA_OBJ is left to the PST message's node, which
/// points it at the embedded message's subnode.
///
/// Attachment values: with `newWriter`, a value that the model writes when
/// its container is written (PropertyBag::setBinaryFrom), and any other
/// attachment value larger than a heap holds, go straight into the file
/// through a data writer, so that an attachment of any size is never held
/// whole; the result then refers to them (StoredValue) and must be put into
/// the same file before its transaction commits. Without `newWriter` they
/// are held in the result. Size properties named by a written value take
/// its size. Throws what a value's writer throws (store::Error).
///
/// Named properties (identifiers from 0x8000, named in `message.names`)
/// take the identifiers of the file's name-to-id map `names`
/// (StoreBuilder::names()), which learns the names it does not know yet; a
/// message that uses them without a map, or an identifier it does not name,
/// is refused (std::invalid_argument).
messaging::Message toPstMessage(const store::msg::MessageData &message, const DataWriterFactory &newWriter = {},
                                ltp::NameIdMap *names = nullptr);

/// The other way: a PST message (one that another program wrote, read
/// whole by MessageStore::readMessage) as a message of the model, property
/// by property and of every type, so that a container writes what the file
/// holds: single values of fixed size as their bits, strings, binaries,
/// GUIDs and multiple values as their bytes, attached messages as embedded
/// messages. Named properties (identifiers from 0x8000) take their names
/// from the file's map `names` and the model's identifiers
/// (MessageData::namedId), in the message and everything below it; one the
/// map does not name is left out, as no identifier could name it
/// elsewhere. What only the file's structure has (an attached message's
/// object value, a row's id) stays behind; an object that is no attached
/// message (an OLE storage) too, its attachment's other properties travel.
/// With `eightBitAsUnicode` (a message of an ANSI file, whose strings are
/// all 8-bit), 8-bit strings become Unicode ones, read as Windows-1252; a
/// Unicode file's few 8-bit strings otherwise travel as they are.
store::msg::MessageData fromPstMessage(const messaging::Message &message, const ltp::NameIdMap &names,
                                       bool eightBitAsUnicode = false);

}  // namespace pst::model
