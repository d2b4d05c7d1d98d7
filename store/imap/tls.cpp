#include "tls.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace store::imap {

std::optional<QByteArray> parseFingerprint(const QString &text)
{
    if (!text.startsWith(QLatin1String("SHA256:"), Qt::CaseInsensitive))
        return std::nullopt;
    const QString value = text.mid(7).trimmed();
    QString hex = value;
    hex.remove(QLatin1Char(':'));
    static const QRegularExpression hexRe(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (hexRe.match(hex).hasMatch())
        return QByteArray::fromHex(hex.toLatin1());
    static const QRegularExpression b64Re(QStringLiteral("^[A-Za-z0-9+/]{43}=?$"));
    if (b64Re.match(value).hasMatch()) {
        QString padded = value;
        if (!padded.endsWith(QLatin1Char('=')))
            padded += QLatin1Char('=');
        const auto decoded = QByteArray::fromBase64Encoding(padded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == 32)
            return decoded.decoded;
    }
    return std::nullopt;
}

QString fingerprintText(const QByteArray &digest)
{
    return QStringLiteral("SHA256:") + QString::fromLatin1(digest.toHex(':').toUpper());
}

QByteArray certificateDigest(const QByteArray &der)
{
    return QCryptographicHash::hash(der, QCryptographicHash::Sha256);
}

namespace {

struct TrustList {
    gnutls_x509_trust_list_t list = nullptr;
    ~TrustList()
    {
        if (list)
            gnutls_x509_trust_list_deinit(list, 1);
    }
};

struct Certificates {
    std::vector<gnutls_x509_crt_t> certs;
    ~Certificates()
    {
        for (gnutls_x509_crt_t c : certs)
            gnutls_x509_crt_deinit(c);
    }
};

QString gnutlsText(int code)
{
    return QString::fromUtf8(gnutls_strerror(code));
}

}  // namespace

std::optional<QString> checkCertificate(const std::vector<QByteArray> &chain, const QString &host,
                                        const QByteArray &pinned)
{
    if (chain.empty())
        return QStringLiteral("il server non ha presentato un certificato");
    const QByteArray digest = certificateDigest(chain.front());
    if (!pinned.isEmpty()) {
        if (digest == pinned)
            return std::nullopt;
        return QStringLiteral("il certificato del server (impronta %1) non è quello indicato nel profilo (%2)")
            .arg(fingerprintText(digest), fingerprintText(pinned));
    }

    const QString unaccepted =
        QStringLiteral("il certificato del server non è attendibile (%1). Impronta del certificato: %2; "
                       "se è quella attesa, scriverla nel profilo come fingerprint = %2");
    Certificates certs;
    for (const QByteArray &der : chain) {
        gnutls_x509_crt_t crt = nullptr;
        if (gnutls_x509_crt_init(&crt) < 0)
            return unaccepted.arg(QStringLiteral("memoria esaurita"), fingerprintText(digest));
        certs.certs.push_back(crt);
        gnutls_datum_t datum{reinterpret_cast<unsigned char *>(const_cast<char *>(der.constData())),
                             unsigned(der.size())};
        const int r = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER);
        if (r < 0)
            return unaccepted.arg(gnutlsText(r), fingerprintText(digest));
    }
    TrustList trust;
    int r = gnutls_x509_trust_list_init(&trust.list, 0);
    if (r >= 0)
        r = gnutls_x509_trust_list_add_system_trust(trust.list, 0, 0);
    if (r < 0)
        return unaccepted.arg(QStringLiteral("archivio dei certificati di sistema illeggibile: %1").arg(gnutlsText(r)),
                              fingerprintText(digest));
    if (r == 0)
        return unaccepted.arg(QStringLiteral("l'archivio dei certificati di sistema è vuoto"), fingerprintText(digest));

    QByteArray hostName = host.toUtf8();
    QByteArray purpose(GNUTLS_KP_TLS_WWW_SERVER);
    gnutls_typed_vdata_st data[2] = {
        {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char *>(hostName.data()), 0},
        {GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char *>(purpose.data()), 0},
    };
    unsigned status = 0;
    r = gnutls_x509_trust_list_verify_crt2(trust.list, certs.certs.data(), unsigned(certs.certs.size()), data, 2, 0,
                                           &status, nullptr);
    if (r < 0)
        return unaccepted.arg(gnutlsText(r), fingerprintText(digest));
    if (status == 0)
        return std::nullopt;
    gnutls_datum_t out{};
    QString why;
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
        why = QString::fromUtf8(reinterpret_cast<const char *>(out.data), int(out.size));
        gnutls_free(out.data);
    } else {
        why = QStringLiteral("stato %1").arg(status);
    }
    return unaccepted.arg(why, fingerprintText(digest));
}

}  // namespace store::imap
