#pragma once
// Every text of the shell is Chinese, the standard dialogs' and buttons' included: Qt's own
// texts come from its Chinese translations (Debian qt6-translations-l10n).

class QCoreApplication;

namespace zintaro::shell {

// Loads Qt's Simplified Chinese translations into `app`; false when they are not installed.
bool installChineseTranslations(QCoreApplication& app);

}  // namespace zintaro::shell
