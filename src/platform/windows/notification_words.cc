#include "platform/notification_words.h"

namespace platform {

const NotificationWords& SystemNotificationWords() {
  static constexpr NotificationWords kWords{
      "Windows 不显示本程序的通知：在“设置 > 系统 > 通知”中，本程序的通知或全部通知已关闭", "通知程序在开始菜单中的快捷方式",
      "在“设置 > 系统 > 通知”中打开本程序的通知后可再启用"};
  return kWords;
}

}  // namespace platform
