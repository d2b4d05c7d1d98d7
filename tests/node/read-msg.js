// Reads a message file with @kenjiuno/msgreader and prints what it found as
// JSON: the fields that the tests compare, attachments with their content
// (base64) and embedded messages with theirs.
'use strict';
const fs = require('fs');
const MsgReader = require('@kenjiuno/msgreader').default;

function message(fields, reader) {
  const out = {
    messageClass: fields.messageClass,
    subject: fields.subject,
    normalizedSubject: fields.normalizedSubject,
    senderName: fields.senderName,
    senderEmail: fields.senderEmail,
    senderSmtpAddress: fields.senderSmtpAddress,
    body: fields.body,
    html: fields.html ? Buffer.from(fields.html).toString('utf8') : undefined,
    internetCodepage: fields.internetCodepage,
    headers: fields.headers,
    messageId: fields.messageId,
    clientSubmitTime: fields.clientSubmitTime ? new Date(fields.clientSubmitTime).toISOString() : undefined,
    messageDeliveryTime: fields.messageDeliveryTime ? new Date(fields.messageDeliveryTime).toISOString() : undefined,
    messageFlags: fields.messageFlags,
    recipients: (fields.recipients || []).map(r => ({
      name: r.name, email: r.email, smtpAddress: r.smtpAddress, addressType: r.addressType, recipType: r.recipType,
    })),
    attachments: [],
  };
  for (const a of fields.attachments || []) {
    if (a.innerMsgContent) {
      out.attachments.push({ embedded: message(a.innerMsgContentFields, reader), name: a.name });
      continue;
    }
    const content = reader.getAttachment(a).content;
    out.attachments.push({
      fileName: a.fileName,
      fileNameShort: a.fileNameShort,
      mimeTag: a.attachMimeTag,
      contentId: a.pidContentId,
      hidden: a.attachmentHidden === true,
      content: Buffer.from(content).toString('base64'),
    });
  }
  return out;
}

const reader = new MsgReader(fs.readFileSync(process.argv[2]));
const fields = reader.getFileData();
if (fields.error) {
  process.stderr.write(fields.error + '\n');
  process.exit(1);
}
process.stdout.write(JSON.stringify(message(fields, reader)));
