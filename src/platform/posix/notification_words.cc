/*
 * Supplies the fixed Chinese notification texts for this platform as one constant table shared by
 * all callers.
 */
#include "platform/notification_words.h"

namespace platform {

const NotificationWords& SystemNotificationWords() {
  static constexpr NotificationWords kWords{
      "桌面通知服务不可用：会话总线上没有正在运行或可由它启动的通知服务（org.freedesktop.Notifications），"
      "或系统设置关闭了本程序的通知",
      "通知程序的桌面项", "桌面通知服务可用后可再启用"};
  return kWords;
}

}  // namespace platform
