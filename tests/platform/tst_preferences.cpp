/*
 * Checks that the file-backed preferences store keeps values beyond the instance that wrote them,
 * gives nothing for absent or mismatched values, and throws when a write fails. Each test creates
 * its IsolatedHome before the store, so that the store works in that home; the store's calls are
 * tasks that test::run() carries to their end.
 */
#include "TestSupport.h"
#include "preferences/FilePreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace brimble;

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void storesTextsAndIntegersAcrossInstances()
    {
        test::IsolatedHome home;
        {
            // The inner scope destroys the first store, so the second can't answer from its
            // memory.
            FilePreferencesStore store;
            test::run(store.setString(QStringLiteral("asset_pack_manifest_cache_v1"),
                                      QStringLiteral("{\"packs\":{}}")));
            // 2^53 + 1 would come back as 9007199254740992 if integers were stored as doubles.
            test::run(store.setInt(QStringLiteral("asset_pack_version_songs"), 9007199254740993LL));
        }
        FilePreferencesStore store;
        QCOMPARE(test::run(store.getString(QStringLiteral("asset_pack_manifest_cache_v1"))),
                 std::optional<QString>(QStringLiteral("{\"packs\":{}}")));
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))),
                 std::optional<qint64>(9007199254740993LL));
        // A value of the other kind, or a missing key, is absent.
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_manifest_cache_v1"))), std::nullopt);
        QCOMPARE(test::run(store.getString(QStringLiteral("missing"))), std::nullopt);
        test::run(store.remove(QStringLiteral("asset_pack_version_songs")));
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))), std::nullopt);
    }

    void aFailedWriteIsReported()
    {
        test::IsolatedHome home;
        // A file where the preferences folder should be: nothing can be stored.
        QDir().mkpath(home.path() + QStringLiteral("/config"));
        QFile blocker(home.path() + QStringLiteral("/config/brimble-education"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        FilePreferencesStore store;
        QVERIFY_THROWS_EXCEPTION(PreferencesError, test::run(store.setInt(QStringLiteral("a"), 2)));
        // After the failed write the same instance must not report 2 from memory either.
        QCOMPARE(test::run(store.getInt(QStringLiteral("a"))), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestPreferences)
#include "tst_preferences.moc"
