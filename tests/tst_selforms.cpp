/*
 * Drives the device, database and country selection dialogs through their real modal loops under
 * the English translation, and checks the titles of the program's other dialogs. Each modal test
 * queues answers on a ModalAnswerer by window class name, in the order the code opens those
 * windows, and only then calls the blocking method. The answerer applies each queued answer to the
 * next matching window, so the queue must list every form and message box in that order. Answers
 * that click or type go through later(). Each modal test ends by checking that the answerer
 * reports nothing stuck, and several tests save a screenshot of the open window.
 */
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

#include "android/androidwifiform.h"
#include "backup/backupmanifest.h"
#include "backup/loaditunesbackupdlg.h"
#include "backup/passcodedlg.h"
#include "recovery/setmsgnumdialog.h"
#include "store/progressform.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/screenshot.h"
#include "tests/support/testenv.h"
#include "ui/aboutusform.h"
#include "ui/countryselform.h"
#include "ui/datasourceselform.h"
#include "ui/localdbselform.h"

namespace {

// Runs the answer from the event loop instead of inside the answerer's timer
// slot: an answer that opens another box runs a nested loop, and the
// answerer's timer does not fire again while its own slot runs.
std::function<void(QWidget *)> later(std::function<void(QWidget *)> fn)
{
    return [fn](QWidget *w) { QTimer::singleShot(0, w, [fn, w] { fn(w); }); };
}

// Queues a click on the named button for the next pass of the event loop, for answers that only
// close the window.
std::function<void(QWidget *)> click(const QString &button)
{
    return later([button](QWidget *w) { ModalAnswerer::clickButton(w, button); });
}

} // namespace

// Each private slot is one test function, and QtTest runs them in declaration order after
// initTestCase.
class TestSelForms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formsAreFramelessAndTranslated();
    void everyDialogHasAReadableTitle();
    void dataSourcePreselectsASingleEntry();
    void dataSourceWarnsWithoutChoiceAndReturnsTheKey();
    void dataSourceCancelReturnsNothing();
    void localDbNameRules_data();
    void localDbNameRules();
    void localDbReturnsTheTypedNameWithItsBlanks();
    void localDbRefusesAndStaysOpen();
    void localDbKeepsWhatIsTypedOverAnExistingName_data();
    void localDbKeepsWhatIsTypedOverAnExistingName();
    void countryFilter();
    void countryAcceptsOnlyAConfirmedChoice();
    void countryEscapeAndCancelLeaveWithoutCountry();

private:
    // Supplies folders under the test home, used here for an empty backup folder.
    TestEnv m_env;
    // Installed in initTestCase and kept for the whole run, because the application holds only a
    // pointer to it. Every expected English text below comes from it.
    QTranslator m_translator;
};

void TestSelForms::initTestCase()
{
    // Stops here if the English translation is missing from the resources, rather than failing
    // later on every text compare.
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
}

void TestSelForms::formsAreFramelessAndTranslated()
{
    // The dialogs are built without exec(), so the frame flag, size and texts checked below are
    // all set by the constructors.
    DataSourceSelForm ds;
    // No existing database names and no proposed name.
    LocalDbSelForm db({}, {});
    CountrySelForm country;
    for (QDialog *d : {static_cast<QDialog *>(&ds), static_cast<QDialog *>(&db),
                       static_cast<QDialog *>(&country)})
        QVERIFY(d->windowFlags().testFlag(Qt::FramelessWindowHint));
    // Fixed sizes in pixels, so a layout change that resizes a form fails here.
    QCOMPARE(ds.size(), QSize(421, 152));
    QCOMPARE(db.size(), QSize(423, 156));
    QCOMPARE(country.size(), QSize(326, 398));
    QCOMPARE(ds.findChild<QPushButton *>("btnOK")->text(), QString("Confirm"));
    QCOMPARE(ds.findChild<QPushButton *>("btnClose")->text(), QString("Cancel"));
    QCOMPARE(ds.findChild<QLabel *>("lbSelDevice")->text(), QString("Please select a Device."));
    QCOMPARE(db.windowTitle(), QString("Select one Database for backup"));
    QCOMPARE(db.findChild<QLabel *>("label")->text(),
             QString("Select current database to merge or enter a new database name:"));
    QVERIFY(db.findChild<QComboBox *>("cbLocalDbNames")->toolTip().startsWith("Selecting current"));
    QCOMPARE(country.findChild<QLabel *>("lbTitle")->text(), QString("Select your country code:"));
    QCOMPARE(country.findChild<QPushButton *>("btnOK")->text(), QString("OK"));
}

namespace {

// Each entry holds an icon resource, the text shown in the combo, and the key that
// chooseDataSource returns. The second entry's key is what the tests expect back.
const QList<DataSourceEntry> kTwo = {
        {":/res/iphone.png", "Anna's iPhone", "udid-anna"},
        {":/res/android.png", "Pixel", "serial-pixel"},
};

} // namespace

void TestSelForms::everyDialogHasAReadableTitle()
{
    // The titles a window manager or a task bar shows.
    BackupManifest backup(m_env.makeDir("backup"));
    QList<QPair<QDialog *, QString>> dialogs;
    DataSourceSelForm ds;
    LocalDbSelForm db({}, {});
    CountrySelForm country;
    AboutUsForm about;
    LoadItunesBackupDlg picker;
    // Declared after the manifest it points to, so it is destroyed before the manifest.
    PasscodeDlg passcode(&backup);
    // Only the title of this dialog is checked here.
    SetMsgNumDialog number({}, {}, nullptr);
    AndroidWIFIForm wifi;
    dialogs << qMakePair(static_cast<QDialog *>(&ds), QString("Select a Device"))
            << qMakePair(static_cast<QDialog *>(&db), QString("Select one Database for backup"))
            << qMakePair(static_cast<QDialog *>(&country), QString("Select Country Code"))
            << qMakePair(static_cast<QDialog *>(&about), QString("About Pelicorde"))
            << qMakePair(static_cast<QDialog *>(&picker), QString("Select an iTunes Backup"))
            << qMakePair(static_cast<QDialog *>(&passcode), QString("Backup Password"))
            << qMakePair(static_cast<QDialog *>(&number), QString("Assign Number"))
            << qMakePair(static_cast<QDialog *>(&wifi), QString("Connect Android via WiFi"));
    for (const auto &[dialog, title] : std::as_const(dialogs))
        QCOMPARE(dialog->windowTitle(), title);
    about.show();
    // Waits until the window is exposed, so the screenshot has painted content.
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    saveShot(&about, "aboutusform");
}

void TestSelForms::dataSourcePreselectsASingleEntry()
{
    ModalAnswerer answerer;
    // -2 is neither a valid index nor -1, so if the value stays unchanged, the answer never ran.
    int shownIndex = -2;
    answerer.act("DataSourceSelForm", later([&](QWidget *w) {
        shownIndex = w->findChild<QComboBox *>("cbDevice")->currentIndex();
        ModalAnswerer::clickButton(w, "btnOK");
    }));
    DataSourceSelForm form;
    // With a single entry, it is already chosen without touching the combo, so OK returns its key.
    // The label takes the prompt passed in.
    QCOMPARE(form.chooseDataSource("Pick", {kTwo.at(1)}), QString("serial-pixel"));
    QCOMPARE(shownIndex, 0);
    QCOMPARE(form.findChild<QLabel *>("lbSelDevice")->text(), QString("Pick"));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSelForms::dataSourceWarnsWithoutChoiceAndReturnsTheKey()
{
    ModalAnswerer answerer;
    // The first OK comes with nothing chosen. The form warns and stays open, so the next queued
    // answer meets the same form again.
    answerer.act("DataSourceSelForm", click("btnOK"));
    answerer.press("QMessageBox", "btnOk");
    answerer.act("DataSourceSelForm", later([](QWidget *w) {
        auto *combo = w->findChild<QComboBox *>("cbDevice");
        QCOMPARE(combo->count(), 2);
        QCOMPARE(combo->itemText(0), QString("Anna's iPhone"));
        QVERIFY(!combo->itemIcon(0).isNull());
        combo->setCurrentIndex(1);
        saveShot(w, "datasourceselform");
        ModalAnswerer::clickButton(w, "btnOK");
    }));
    DataSourceSelForm form;
    QCOMPARE(form.chooseDataSource("Pick", kTwo), QString("serial-pixel"));
    // The seen windows are, in order: the form, the warning, and the form again. That is why the
    // warning is at index 1.
    QCOMPARE(answerer.seen().size(), 3);
    QCOMPARE(answerer.seen().at(1).text, QString("Need to select a Device to continue."));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSelForms::dataSourceCancelReturnsNothing()
{
    ModalAnswerer answerer;
    // Cancel returns no key even when an entry is selected, because index 0 is set before Cancel
    // is clicked.
    answerer.act("DataSourceSelForm", later([](QWidget *w) {
        w->findChild<QComboBox *>("cbDevice")->setCurrentIndex(0);
        ModalAnswerer::clickButton(w, "btnClose");
    }));
    // The second form is left with Escape, which also returns an empty key.
    answerer.act("DataSourceSelForm", later([](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); }));
    DataSourceSelForm form;
    QCOMPARE(form.chooseDataSource("Pick", kTwo), QString());
    DataSourceSelForm again;
    QCOMPARE(again.chooseDataSource("Pick", kTwo), QString());
    // No entries at all: nothing to pick, OK only warns.
    answerer.act("DataSourceSelForm", click("btnOK"));
    answerer.press("QMessageBox", "btnOk");
    answerer.press("DataSourceSelForm", "btnClose");
    DataSourceSelForm empty;
    QCOMPARE(empty.chooseDataSource("Pick", {}), QString());
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSelForms::localDbNameRules_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    // invalidNameReason returns one of these translation keys, or null for a valid name. The test
    // compares null as an empty string.
    const QString ok;
    const QString blank = "IDS_PLEASE_SELECT_DATABASE_OR_INPUT_NEW_NAME";
    const QString invalid = "IDS_INVALID_LOCALDB_NAME";
    QTest::newRow("letters digits blanks") << "My Backup 2013" << ok;
    QTest::newRow("unicode") << QString::fromUtf8("Sauvegarde d'été") << ok;
    QTest::newRow("dot inside") << "phone.old" << ok;
    QTest::newRow("empty") << "" << blank;
    // Blanks and a tab alone count as no name, giving the same reason as an empty name.
    QTest::newRow("blanks only") << "   \t" << blank;
    QTest::newRow("dot") << "." << invalid;
    QTest::newRow("dot dot") << ".." << invalid;
    // A name that is only dots once blanks are trimmed is refused.
    QTest::newRow("dots with blanks") << " ... " << invalid;
    // A hidden folder is not listed at the next start, and ".<name>.lock"
    // is the lock file of the database <name>.
    QTest::newRow("leading dot") << ".archive" << invalid;
    QTest::newRow("another database's lock") << ".Family.lock" << invalid;
    // The leading-dot rule looks at the first character as typed. Here that character is a blank,
    // so the name passes, unlike " ... ", which is only dots after trimming.
    QTest::newRow("blank, then a dot") << " .x" << ok;
    QTest::newRow("slash") << "a/b" << invalid;
    QTest::newRow("parent path") << "../x" << invalid;
    QTest::newRow("backslash") << "a\\b" << invalid;
    QTest::newRow("colon") << "c:x" << invalid;
    // Adds one row per character of the literal, six in all, each placed between two letters, for
    // example "x*y".
    for (const char c : QByteArray("*?\"<>|"))
        QTest::newRow(qPrintable(QString("char %1").arg(QLatin1Char(c))))
                << QString("x%1y").arg(QLatin1Char(c)) << invalid;
    // Control characters (nul included) and a bidirectional override are refused just like path
    // separators.
    QTest::newRow("newline") << "a\nb" << invalid;
    QTest::newRow("nul") << QString("a") + QChar(0) + "b" << invalid;
    QTest::newRow("escape") << "a\x1b" "b" << invalid;
    QTest::newRow("right-to-left override") << QString("a") + QChar(0x202E) + "b" << invalid;
}

void TestSelForms::localDbNameRules()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    // A null pointer means the name is accepted.
    const char *got = LocalDbSelForm::invalidNameReason(name);
    QCOMPARE(got ? QString::fromLatin1(got) : QString(), reason);
}

void TestSelForms::localDbReturnsTheTypedNameWithItsBlanks()
{
    ModalAnswerer answerer;
    QStringList listed;
    answerer.act("LocalDbSelForm", later([&](QWidget *w) {
        auto *combo = w->findChild<QComboBox *>("cbLocalDbNames");
        // The combo must be editable for a new name to be typed.
        QVERIFY(combo->isEditable());
        for (int i = 0; i < combo->count(); ++i)
            listed << combo->itemText(i);
        // The second constructor argument is the proposed name, shown as the edit text.
        QCOMPARE(combo->currentText(), QString("Pixel_Backup"));
        combo->setEditText("  New one  ");
        saveShot(w, "localdbselform");
        ModalAnswerer::clickButton(w, "btnOK");
    }));
    LocalDbSelForm form({"Work", "Home"}, "Pixel_Backup");
    // Leading and trailing blanks are kept, because only a name made entirely of blanks is
    // refused.
    QCOMPARE(form.chooseDatabase(), QString("  New one  "));
    // The list starts with an empty entry before the existing names, so index 2 below is the
    // second name.
    QCOMPARE(listed, QStringList({"", "Work", "Home"}));

    // Picking an existing one.
    answerer.act("LocalDbSelForm", later([](QWidget *w) {
        // Index 2 is "Home", because index 0 is the empty entry.
        w->findChild<QComboBox *>("cbLocalDbNames")->setCurrentIndex(2);
        ModalAnswerer::clickButton(w, "btnOK");
    }));
    LocalDbSelForm pick({"Work", "Home"}, QString());
    QCOMPARE(pick.chooseDatabase(), QString("Home"));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSelForms::localDbRefusesAndStaysOpen()
{
    ModalAnswerer answerer;
    // Builds an answer that types a name and presses OK. Each refused name brings up a box, after
    // which the form takes the next queued answer.
    auto type = [](const QString &text) {
        return later([text](QWidget *w) {
            w->findChild<QComboBox *>("cbLocalDbNames")->setEditText(text);
            ModalAnswerer::clickButton(w, "btnOK");
        });
    };
    answerer.act("LocalDbSelForm", type("   "));
    answerer.press("QMessageBox", "btnOk");
    answerer.act("LocalDbSelForm", type("a/b"));
    answerer.press("QMessageBox", "btnOk");
    answerer.act("LocalDbSelForm", type(".."));
    answerer.press("QMessageBox", "btnOk");
    answerer.act("LocalDbSelForm", type(".archive"));
    answerer.act("QMessageBox", [](QWidget *box) {
        saveShot(box, "localdbselform-hidden-name");
        ModalAnswerer::clickButton(box, "btnOk");
    });
    // After the four refusals the form is closed, so chooseDatabase returns an empty string.
    answerer.press("LocalDbSelForm", "btnClose");
    LocalDbSelForm form({"Work"}, QString());
    QCOMPARE(form.chooseDatabase(), QString());
    // Nine windows in all: the form and a box for each of the four names, then the form that is
    // closed. The boxes sit at indexes 1, 3, 5 and 7.
    QCOMPARE(answerer.seen().size(), 9);
    QVERIFY(answerer.seen().at(7).text.startsWith("A database name cannot be only dots or start "
                                                  "with a dot"));
    QCOMPARE(answerer.seen().at(1).text,
             QString("Select one Database or enter a new Database name"));
    QVERIFY(answerer.seen().at(3).text.startsWith("A database name cannot"));
    QVERIFY(answerer.seen().at(5).text.startsWith("A database name cannot"));
    // The characters it lists all show.
    QVERIFY2(answerer.seen().at(3).shown.endsWith(": \\ / : * ? \" < > |"),
             qPrintable(answerer.seen().at(3).shown));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSelForms::localDbKeepsWhatIsTypedOverAnExistingName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("chosen");
    // Existing databases: "Work Phone", "Home".
    QTest::newRow("prefix of an existing name") << "Work" << "Work";
    QTest::newRow("prefix in other case") << "wo" << "wo";
    QTest::newRow("one letter") << "H" << "H";
    QTest::newRow("existing name typed whole") << "Home" << "Home";
    QTest::newRow("longer than an existing name") << "Homes" << "Homes";
}

void TestSelForms::localDbKeepsWhatIsTypedOverAnExistingName()
{
    // A new name typed key by key is the name the backup goes to: it is not
    // completed into an existing database, which would merge into it.
    QFETCH(QString, typed);
    QFETCH(QString, chosen);
    ModalAnswerer answerer;
    answerer.act("LocalDbSelForm", later([typed](QWidget *w) {
        auto *combo = w->findChild<QComboBox *>("cbLocalDbNames");
        // Focus and key clicks into the line edit follow the same path as real typing, which is
        // where the combo's completion would act.
        combo->setFocus();
        QTest::keyClicks(combo->lineEdit(), typed);
        saveShot(w, "localdbselform-typed");
        ModalAnswerer::clickButton(w, "btnOK");
    }));
    // "Work Phone" and "Home" are the existing names that the typed text must not be completed
    // into.
    LocalDbSelForm form({"Work Phone", "Home"}, QString());
    QCOMPARE(form.chooseDatabase(), chosen);
    QVERIFY(answerer.stuck().isEmpty());
}

namespace {

// Returns the texts of the rows the filter leaves in the list, in order.
QStringList shown(QListWidget *list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

} // namespace

void TestSelForms::countryFilter()
{
    CountrySelForm form;
    auto *list = form.findChild<QListWidget *>("ltCountries");
    // The full count is kept so the test can check that clearing the filter brings every row back.
    const int all = list->count();
    QVERIFY(all > 200);
    // There is one row per entry of countries(), and each entry pairs a code with the text shown.
    QCOMPARE(all, int(form.countries().size()));
    // In name order, with the first code of the country's list.
    QCOMPARE(list->item(0)->text().isEmpty(), false);
    const auto uk = std::find_if(form.countries().begin(), form.countries().end(),
                                 [](const auto &c) { return c.second == "United Kingdom (+44)"; });
    QVERIFY(uk != form.countries().end());
    // The first element of the pair is the code that chosenMcc later returns for this row.
    QCOMPARE(uk->first, QString("234"));

    // Setting the filter text updates the list at once, with no event loop pass in between.
    form.findChild<QLineEdit *>("txtKW")->setText("+44");
    const QStringList plus44 = shown(list);
    QVERIFY(plus44.contains("United Kingdom (+44)"));
    for (const QString &t : plus44)
        QVERIFY2(t.contains("+44"), qPrintable(t));
    // The filter ignores case, so "kINGdom" matches.
    form.findChild<QLineEdit *>("txtKW")->setText("kINGdom");
    QVERIFY(shown(list).contains("United Kingdom (+44)"));
    // Each row keeps its three-character code under Qt::UserRole.
    QCOMPARE(list->item(0)->data(Qt::UserRole).toString().size(), 3);
    form.findChild<QLineEdit *>("txtKW")->setText("no such country");
    QCOMPARE(list->count(), 0);
    form.findChild<QLineEdit *>("txtKW")->clear();
    // Clearing the filter restores every row.
    QCOMPARE(list->count(), all);
}

void TestSelForms::countryAcceptsOnlyAConfirmedChoice()
{
    ModalAnswerer answerer;
    // Filters to one name and picks the first row. The confirmation text checked below shows it is
    // the expected country.
    const auto pickUk = later([](QWidget *w) {
        w->findChild<QLineEdit *>("txtKW")->setText("United Kingdom");
        auto *list = w->findChild<QListWidget *>("ltCountries");
        list->setCurrentRow(0);
        saveShot(w, "countryselform");
        ModalAnswerer::clickButton(w, "btnOK");
    });
    // Three rounds run on the same form: OK with nothing chosen, a choice refused at the question,
    // then a choice confirmed. Only the last round closes the form.
    answerer.act("CountrySelForm", click("btnOK"));
    answerer.press("QMessageBox", "btnOk"); // nothing chosen
    answerer.act("CountrySelForm", pickUk);
    answerer.press("QMessageBox", "btnNo"); // not confirmed: stays open
    answerer.act("CountrySelForm", pickUk);
    answerer.press("QMessageBox", "btnYes");
    CountrySelForm form;
    // exec() returns only after the Yes, and the code of the confirmed row is kept.
    QCOMPARE(form.exec(), int(QDialog::Accepted));
    QCOMPARE(form.chosenMcc(), QString("234"));
    QCOMPARE(answerer.seen().at(1).text,
             QString("Please select a cuntry code first to continue."));
    // Index 3 is the question of the second round, after the form, the warning and the form again.
    QCOMPARE(answerer.seen().at(3).text, QString("Confirm to select United Kingdom (+44)?"));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSelForms::countryEscapeAndCancelLeaveWithoutCountry()
{
    ModalAnswerer answerer;
    // A row is selected before Escape is pressed, so a selection alone is not taken as a choice.
    answerer.act("CountrySelForm", later([](QWidget *w) {
        w->findChild<QListWidget *>("ltCountries")->setCurrentRow(3);
        QTest::keyClick(w, Qt::Key_Escape);
    }));
    // The second form is left through its Cancel button.
    answerer.press("CountrySelForm", "btnCancel");
    CountrySelForm form;
    QCOMPARE(form.exec(), int(QDialog::Rejected));
    QCOMPARE(form.chosenMcc(), QString());
    CountrySelForm again;
    QCOMPARE(again.exec(), int(QDialog::Rejected));
    QCOMPARE(again.chosenMcc(), QString());
    QVERIFY(answerer.stuck().isEmpty());
}

// Creates the application and runs each private slot in order.
QTEST_MAIN(TestSelForms)
#include "tst_selforms.moc"
