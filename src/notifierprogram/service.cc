// The display and configuration service.
#include "notifierprogram/service.h"

#include "crypto/hash.h"
#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "platform/executable.h"
#include "platform/path_policy.h"
#include "unicode/unicode.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;

// BuildToastXML writes the same word into the document as a literal, so the two have to change
// together.
constexpr std::string_view kActivationProtocol = "protocol";
constexpr std::string_view kHttpsPrefix = "https://";

// The characters XML 1.0 allows: tab, line feed and carriage return are the only controls below
// 0x20, and surrogates, U+FFFE and U+FFFF are left out.
bool InXmlCharacterRange(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The text with XML's escapes, the same in attribute values and in element text.
std::string EscapeXml(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    unicode::DecodedRune rune = unicode::DecodeRune(text, pos);
    // A length of 0 means nothing was decoded; stepping over one byte then keeps the loop from
    // standing still, and that byte comes out as U+FFFD.
    pos += rune.length == 0 ? 1 : rune.length;
    char32_t c = rune.length == 0 || !InXmlCharacterRange(rune.code_point) ? U'\uFFFD' : rune.code_point;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Written as references because an XML parser turns raw tabs and line breaks inside an
      // attribute value into spaces, and the launch attribute goes through here too.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: unicode::AppendUTF8(out, c);
    }
  }
  return out;
}

nn::ShowOutcome Refused(const nn::ShowRequest& request, std::string_view code) {
  return {nn::NotDisplayed(request.request_id, code), base::Error(nn::kErrUnavailable)};
}

}  // namespace

Service::Service(const Profile& profile, std::unique_ptr<DesktopPlatform> platform, std::string helper_path)
    : profile_(profile), platform_(std::move(platform)), helper_path_(std::move(helper_path)) {}

bool Service::TakeTag(const std::string& tag) {
  std::lock_guard lock(mu_);
  // insert reports false for a tag already in the set. A tag stays taken even when the show fails
  // afterwards, so the same request id cannot be tried again on this object.
  return used_tags_.insert(tag).second;
}

std::optional<Shortcut> Service::Expected() const {
  std::optional<std::string> directory = HelperPathDirectory(helper_path_);
  if (!directory.has_value() ||
      platform::NativePolicy().Base(helper_path_) != platform::ExecutableFileName(profile_.windows_helper_name)) {
    return std::nullopt;
  }
  // ShortcutValid compares every field, so the last two values make a shortcut that is a link, or
  // belongs to another user, count as not the notifier's own.
  return Shortcut{helper_path_,
                  "",
                  *directory,
                  std::string(profile_.windows_aumid),
                  std::string(profile_.windows_activator_clsid),
                  true,
                  false};
}

bool Service::ShortcutValid(const base::Context& ctx, const Shortcut& expected) {
  auto stored = platform_->ReadShortcut(ctx);
  return stored.ok() && stored->has_value() && **stored == expected;
}

nn::ShowOutcome Service::Show(const base::Context& ctx, const nn::ShowRequest& request) {
  const std::string aumid(profile_.windows_aumid);
  const std::string group(profile_.windows_toast_group);
  if (!profile_.Valid() || platform_ == nullptr || !nn::ValidateMessage(request).ok()) {
    return Refused(request, nn::kCodeInvalidRequest);
  }
  // The service holds no app origin, so the target is validated against the origin taken from
  // itself; ServeShowSession validates it against the client's app origin before calling Show.
  auto origin = TargetOrigin(request.target);
  if (!origin.ok() || !nn::ValidateTarget(*origin, request.template_name, request.target).ok()) {
    return Refused(request, nn::kCodeInvalidTarget);
  }
  std::optional<Shortcut> expected = Expected();
  auto process_id = platform_->ProcessAUMID(ctx);
  if (!expected.has_value() || !process_id.ok() || *process_id != aumid || !ShortcutValid(ctx, *expected)) {
    return Refused(request, nn::kCodeIdentityUnavailable);
  }
  auto setting = platform_->Setting(ctx, aumid);
  if (!setting.ok() || *setting != NotificationSetting::kEnabled) {
    return Refused(request, nn::kCodePermissionUnavailable);
  }
  auto text = nn::LocalContent(request.template_name, request.aggregate_count);
  auto xml = text.ok() ? BuildToastXML(request.target, text->title, text->body) : base::Result<std::string>(text.error());
  const std::string tag = RequestTag(request.request_id);
  // The order of the two tests matters: a document that could not be built leaves the tag unused,
  // while a repeated request id is refused before anything is shown.
  if (!xml.ok() || !TakeTag(tag)) return Refused(request, nn::kCodeInvalidRequest);
  Toast toast{aumid, tag, group, std::string(kActivationProtocol), request.target, *xml};
  if (!platform_->ShowToast(ctx, toast).ok()) return Refused(request, nn::kCodePlatformRejected);
  auto seen = platform_->ObserveHistory(ctx, aumid, tag, group, kDeliveryConfirmation);
  // The toast may already be on screen here; unless the history confirms it in time the result
  // still says not displayed, and the taken tag keeps a repeat from showing it twice.
  if (!seen.ok() || !seen->found || seen->failed) return Refused(request, nn::kCodeDeliveryUnconfirmed);
  nn::ShowResult result;
  result.request_id = request.request_id;
  result.displayed = true;
  result.proof = std::string(nn::kProofPlatformHistory);
  return {std::move(result), std::nullopt};
}

base::Status Service::Configure(const base::Context& ctx, const nn::ConfigureRequest& request) {
  const base::Error unavailable(nn::kErrUnavailable);
  std::optional<Shortcut> expected = Expected();
  if (!profile_.Valid() || platform_ == nullptr || !nn::ValidateMessage(request).ok() || !expected.has_value()) {
    return unavailable;
  }
  if (request.enabled) {
    // Read first, so that a switch-on refused below leaves no shortcut it made itself.
    auto before = platform_->ReadShortcut(ctx);
    // The identity is proven before the shortcut is touched, and the shortcut is read back after
    // EnsureShortcut rather than taken on its word.
    if (!VerifyProcessIdentity(ctx).ok() || !platform_->EnsureShortcut(ctx, *expected).ok() ||
        !ShortcutValid(ctx, *expected)) {
      return unavailable;
    }
    // Switched on only where a show would pass this step too: a desktop that would refuse every
    // notification is no switch-on at all.
    auto setting = platform_->Setting(ctx, std::string(profile_.windows_aumid));
    if (!setting.ok() || *setting != NotificationSetting::kEnabled) {
      // Only a successful first read that found nothing proves the shortcut is new. After a failed
      // read, or when one was there before, it stays.
      if (before.ok() && !before->has_value()) {
        base::ConsumeError(platform_->RemoveShortcut(ctx, std::string(profile_.windows_shortcut_name)));
      }
      return base::Error::Join(nn::kErrUnavailable, base::Error(nn::kErrPermissionUnavailable));
    }
    return base::Ok();
  }
  // A shortcut already gone is no reason to keep notifications on: only one that is present and
  // not the notifier's own stops the disable.
  auto stored = platform_->ReadShortcut(ctx);
  if (!stored.ok()) return unavailable;
  const bool present = stored->has_value();
  if (present && **stored != *expected) return unavailable;
  // Cleared before the shortcut goes, and also when it is already gone. If clearing fails the
  // shortcut has not been removed, and the disable can be asked for again.
  if (!platform_->ClearHistory(ctx, std::string(profile_.windows_aumid)).ok()) return unavailable;
  if (present && !platform_->RemoveShortcut(ctx, std::string(profile_.windows_shortcut_name)).ok()) return unavailable;
  return base::Ok();
}

base::Status Service::VerifyProcessIdentity(const base::Context& ctx) {
  const std::string aumid(profile_.windows_aumid);
  if (!profile_.Valid() || platform_ == nullptr || !platform_->SetProcessAUMID(ctx, aumid).ok()) {
    return base::Error(nn::kErrUnavailable);
  }
  // Show only reads this id and relies on it having been set beforehand, which is done here.
  auto read_back = platform_->ProcessAUMID(ctx);
  if (!read_back.ok() || *read_back != aumid) return base::Error(nn::kErrUnavailable);
  return base::Ok();
}

std::string RequestTag(std::string_view request_id) {
  // Equal ids give equal tags, which is what lets TakeTag spot a repeat.
  return crypto::Sha256Hex(request_id).substr(0, 16);
}

base::Result<std::string> TargetOrigin(std::string_view target) {
  if (!target.starts_with(kHttpsPrefix)) return base::Error(nn::kErrInvalidTarget);
  std::size_t slash = target.find('/', kHttpsPrefix.size());
  if (slash == std::string_view::npos) return base::Error(nn::kErrInvalidTarget);
  return std::string(target.substr(0, slash));
}

std::optional<std::string> HelperPathDirectory(std::string_view path) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  const std::string value(path);
  if (value.find('\0') != std::string::npos || !paths.IsAbsolute(value) || paths.Clean(value) != value) {
    return std::nullopt;
  }
  // A share, or a path in the system's own namespace (\\?\C:\...), is not a place on a drive of
  // this machine that a shortcut may start the notifier from.
  if (paths.VolumeName(value).size() > 2) return std::nullopt;
  std::string directory = paths.Dir(value);
  // Directly in the root: no directory of its own to be the working directory of.
  if (directory == value || paths.Clean(paths.Dir(directory)) == directory) return std::nullopt;
  return directory;
}

base::Result<std::string> BuildToastXML(std::string_view target, std::string_view title, std::string_view body) {
  if (target.empty() || title.empty() || body.empty() || title.find('\0') != std::string_view::npos ||
      body.find('\0') != std::string_view::npos) {
    return base::Error(nn::kErrInvalidMessage);
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // A target with the query x=1&y=2 is written x=1&amp;y=2, which the parser turns back; a raw &
  // or quote would break the document.
  xml += "<toast activationType=\"protocol\" launch=\"" + EscapeXml(target) + "\">";
  xml += "<visual><binding template=\"ToastGeneric\">";
  xml += "<text>" + EscapeXml(title) + "</text><text>" + EscapeXml(body) + "</text>";
  xml += "</binding></visual></toast>";
  return xml;
}

}  // namespace notifierprogram
