// Prints, as JSON, the properties of every message of a personal folder file
// as pst-extractor reads them, in the form of tests/message/properties.py:
// a list of {"properties", "recipients", "attachments": [{"properties",
// "embedded"}]}, messages in folder order. Strings as text, longs and
// booleans as values, times as decimal strings of their FILETIME, binaries
// as "sha1:<hex>:<size>". Attached messages are not opened ("embedded" is
// null). Each message has its "identifier" (NID) besides.
'use strict';
const crypto = require('crypto');
const { PSTFile } = require('pst-extractor');

const PT_LONG = 0x3, PT_BOOLEAN = 0xb, PT_UNICODE = 0x1f, PT_SYSTIME = 0x40, PT_BINARY = 0x102;

function hex8(id, type) {
  return (id.toString(16).padStart(4, '0') + type.toString(16).padStart(4, '0')).toLowerCase();
}

function binary(data) {
  const buffer = data || Buffer.alloc(0);
  return 'sha1:' + crypto.createHash('sha1').update(buffer).digest('hex') + ':' + buffer.length;
}

// The properties of one object (its table items, or a table row's cells).
function propertiesOf(object, items) {
  const out = {};
  for (const [id, item] of items) {
    const type = item.entryValueType;
    const key = hex8(id, type);
    switch (type) {
      case PT_LONG: out[key] = object.getIntItem(id) | 0; break;
      case PT_BOOLEAN: out[key] = object.getBooleanItem(id); break;
      case PT_UNICODE: out[key] = object.getStringItem(id); break;
      case PT_SYSTIME: out[key] = item.data.readBigUInt64LE(0).toString(); break;
      case PT_BINARY: out[key] = binary(object.getBinaryItem(id)); break;
      default: break;
    }
  }
  return out;
}

function messageOf(message) {
  const out = { properties: propertiesOf(message, message.pstTableItems), recipients: [], attachments: [],
                identifier: Number(message.descriptorNodeId) };
  for (let i = 0; i < message.numberOfRecipients; i++) {
    const r = message.getRecipient(i);
    out.recipients.push(propertiesOf(r, r.pstTableItems));
  }
  for (let i = 0; i < message.numberOfAttachments; i++) {
    const a = message.getAttachment(i);
    // This version of pst-extractor opens no attached message (an
    // attachment it makes has no descriptor node): "embedded" stays null.
    out.attachments.push({ properties: propertiesOf(a, a.pstTableItems), embedded: null });
  }
  return out;
}

function walk(folder, messages) {
  if (folder.contentCount > 0) {
    for (let item = folder.getNextChild(); item; item = folder.getNextChild()) messages.push(messageOf(item));
  }
  if (folder.hasSubfolders) for (const child of folder.getSubFolders()) walk(child, messages);
}

const messages = [];
walk(new PSTFile(process.argv[2]).getRootFolder(), messages);
process.stdout.write(JSON.stringify(messages) + '\n');
