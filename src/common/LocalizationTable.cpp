// The rows of the translation table. Keys are two to five dot-joined parts of letters and
// underscores, each key beginning with a lower-case letter.
#include "common/LocalizationTable.h"

namespace Veyr {
namespace Details {

const LocalizationRow strings[] = {
    {"dialog.button.yes", "Yes", "はい", "예"},
    {"dialog.button.no", "No", "いいえ", "아니요"},
    {"dialog.button.ok", "OK", "OK", "확인"},
    {"dialog.button.cancel", "Cancel", "キャンセル", "취소"},
    {"service.status.starting", "Starting the runtime service", "ランタイムサービスを起動しています", "런타임 서비스를 시작하는 중"},
    {"service.status.restarting", "Restarting the runtime service", nullptr, "런타임 서비스를 다시 시작하는 중"},
    {"service.error.not_found", "The runtime service %1 was not found", "ランタイムサービス %1 が見つかりません", nullptr},
    {"headset.status.disconnected", "The headset is not connected", "ヘッドセットが接続されていません", "헤드셋이 연결되어 있지 않습니다"},
    {"calibration.prompt.start", "Look at the dot to start calibration", "キャリブレーションを開始するには点を見てください",
     "보정을 시작하려면 점을 보십시오"},
    {"calibration.result.done", "Calibration finished on %1", "%1にキャリブレーションが完了しました", "%1에 보정이 완료되었습니다"},
    {"update.prompt.install", "Version %1 is available. Install it now?", "バージョン %1 が利用可能です。今すぐインストールしますか？",
     "버전 %1을(를) 사용할 수 있습니다. 지금 설치하시겠습니까?"},
};

const size_t numStrings = sizeof strings / sizeof strings[0];

} // namespace Details
} // namespace Veyr
