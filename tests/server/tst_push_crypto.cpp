// What pushes are signed and sealed with: the known answer of the aes128gcm push
// encryption (fixed keys and salt), a round trip to a device's key, and the signed token
// a push service checks.
#include "ec_key.h"
#include "web_push_crypto.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using brinmoor::relay::EcKey;
namespace crypto = brinmoor::relay::WebPushCrypto;

namespace {

QByteArray decoded(const char* text)
{
    return crypto::fromBase64Url(text).value_or(QByteArray());
}

// The published example of push message encryption.
const char kPlaintext[] = "When I grow up, I want to be a watermelon";
const char kSenderPrivate[] = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
const char kSenderPublic[] = "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
const char kDevicePrivate[] = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
const char kDevicePublic[] = "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const char kAuthSecret[] = "BTBZMqHH6r4Tts7J_aSIgg";
const char kSalt[] = "DGv6ra1nlYgDCS1FRnbzlw";
const char kBody[] =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6P"
    "Bru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

} // namespace

class PushCryptoTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theKnownAnswerComesOut()
    {
        const std::optional<EcKey> sender = EcKey::fromPrivate(decoded(kSenderPrivate));
        QVERIFY(sender);
        QCOMPARE(crypto::base64Url(sender->publicPoint()), QByteArray(kSenderPublic));
        const QByteArray body =
            crypto::encrypt(kPlaintext, decoded(kDevicePublic), decoded(kAuthSecret), *sender, decoded(kSalt));
        QCOMPARE(crypto::base64Url(body), QByteArray(kBody));
    }

    void theDeviceOpensTheKnownAnswer()
    {
        const std::optional<EcKey> device = EcKey::fromPrivate(decoded(kDevicePrivate));
        QVERIFY(device);
        QCOMPARE(crypto::base64Url(device->publicPoint()), QByteArray(kDevicePublic));
        QCOMPARE(crypto::decrypt(decoded(kBody), *device, decoded(kAuthSecret)).value_or("(none)"),
                 QByteArray(kPlaintext));
        // Another secret, or one changed byte, and nothing opens.
        QVERIFY(!crypto::decrypt(decoded(kBody), *device, QByteArray(16, 'x')));
        QByteArray changed = decoded(kBody);
        changed[100] = char(changed[100] ^ 1);
        QVERIFY(!crypto::decrypt(changed, *device, decoded(kAuthSecret)));
    }

    void eachPushHasItsOwnKeyAndSalt()
    {
        const EcKey device = EcKey::generate();
        const QByteArray secret(16, '\x07');
        const QByteArray first = crypto::encrypt("{\"kind\":\"test\"}", device.publicPoint(), secret);
        const QByteArray second = crypto::encrypt("{\"kind\":\"test\"}", device.publicPoint(), secret);
        QCOMPARE(first.size(), 16 + 4 + 1 + 65 + 15 + 1 + 16); // header, payload, delimiter, tag
        QVERIFY(first.left(16) != second.left(16));
        QVERIFY(first.mid(21, 65) != second.mid(21, 65));
        QCOMPARE(crypto::decrypt(first, device, secret).value_or("(none)"), QByteArray("{\"kind\":\"test\"}"));
        QCOMPARE(crypto::decrypt(second, device, secret).value_or("(none)"), QByteArray("{\"kind\":\"test\"}"));
    }

    void keysThatCannotBeUsedGiveNothing()
    {
        const QByteArray point = EcKey::generate().publicPoint();
        QByteArray offCurve = point;
        offCurve[64] = char(offCurve[64] ^ 1);
        QVERIFY(!EcKey::fromPublic(offCurve));
        QVERIFY(!EcKey::fromPublic(point.left(33)));
        QVERIFY(crypto::encrypt("x", offCurve, QByteArray(16, 'a')).isEmpty());
        QVERIFY(crypto::encrypt("x", point, QByteArray(15, 'a')).isEmpty());
        // One record holds at most 4096 bytes.
        QVERIFY(crypto::encrypt(QByteArray(3993, 'a'), point, QByteArray(16, 'a')).size() == 4096);
        QVERIFY(crypto::encrypt(QByteArray(3994, 'a'), point, QByteArray(16, 'a')).isEmpty());
        QVERIFY(!EcKey::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    }

    void theKeyKeepsInPem()
    {
        const EcKey key = EcKey::generate();
        const QByteArray pem = key.privatePem();
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
        const std::optional<EcKey> again = EcKey::fromPem(pem);
        QVERIFY(again);
        QCOMPARE(again->publicPoint(), key.publicPoint());
    }

    void theTokenIsSignedWithTheKey()
    {
        const EcKey key = EcKey::generate();
        const QByteArray header = crypto::vapidAuthorization(key, QStringLiteral("https://push.example.net"),
                                                             QStringLiteral("mailto:me@example.org"), 1764000000);
        QVERIFY(header.startsWith("vapid t="));
        const qsizetype comma = header.indexOf(", k=");
        QVERIFY(comma > 0);
        QCOMPARE(header.mid(comma + 4), crypto::base64Url(key.publicPoint()));
        const QList<QByteArray> parts = header.mid(8, comma - 8).split('.');
        QCOMPARE(parts.size(), 3);
        QCOMPARE(decoded(parts[0].constData()), QByteArray(R"({"typ":"JWT","alg":"ES256"})"));
        QCOMPARE(QJsonDocument::fromJson(decoded(parts[1].constData())).object(),
                 (QJsonObject{{QStringLiteral("aud"), QStringLiteral("https://push.example.net")},
                              {QStringLiteral("exp"), 1764000000},
                              {QStringLiteral("sub"), QStringLiteral("mailto:me@example.org")}}));
        const QByteArray signature = decoded(parts[2].constData());
        QCOMPARE(signature.size(), 64);
        const QByteArray signed_ = parts[0] + '.' + parts[1];
        QVERIFY(key.verify(signed_, signature));
        QVERIFY(!key.verify(signed_.chopped(1), signature));
        QVERIFY(!EcKey::generate().verify(signed_, signature));
    }
};

QTEST_GUILESS_MAIN(PushCryptoTest)
#include "tst_push_crypto.moc"
