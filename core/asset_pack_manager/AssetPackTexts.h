#pragma once

// User-facing texts of the pack system, shown unchanged by the screens.
namespace brimble::packtext {

inline constexpr char kReady[] = "အသင့်ဖြစ်ပါပြီ။ ပျော်ပျော်ပါးပါး လေ့လာကြမယ်နော်!";
inline constexpr char kDownloading[] = "သင်ခန်းစာအသစ်လေးတွေ ယူနေပါတယ်…";
inline constexpr char kVerifying[] = "ဖိုင်လေးတွေ ပြည့်စုံမှန်ကန်မှု စစ်နေပါတယ်…";
inline constexpr char kPreparing[] = "သင်ခန်းစာကို အသင့်ပြင်ဆင်နေပါတယ်…";
inline constexpr char kCheckConnection[] = "အင်တာနက်ချိတ်ဆက်မှုကို စစ်ပြီး ပြန်လည်ကြိုးစားပေးပါ။";
inline constexpr char kDownloadRefused[] = "သင်ခန်းစာကို ရယူလို့မရသေးပါ။ ခဏနေပြီး ပြန်စမ်းပေးပါ။";
inline constexpr char kDigestMismatch[] = "ရယူထားတဲ့ဖိုင် မပြည့်စုံပါ။ ပြန်လည်ကြိုးစားပေးပါ။";
inline constexpr char kCannotOpen[] = "သင်ခန်းစာဖိုင်ကို ဖွင့်လို့မရပါ။ ပြန်လည်ကြိုးစားပေးပါ။";
// %1: the space the pack needs, %2: the space that is free (both from _formatBytes).
inline constexpr char kNoSpace[] =
    "စက်ထဲမှာ နေရာမလောက်ပါ (%1 လိုပြီး %2 သာ ကျန်ပါတယ်)။ ဖိုင်အချို့ ဖျက်ပြီး ပြန်လည်ကြိုးစားပေးပါ။";
inline constexpr char kUnknownPack[] = "Unknown asset pack: ";
inline constexpr char kCircularDependency[] = "Circular asset dependency: ";

// Errors of the manifest reader; they never reach the user.
inline constexpr char kManifestNotObject[] = "Manifest must be a JSON object.";
inline constexpr char kManifestPacksMissing[] = "Manifest packs are missing.";
inline constexpr char kPackNotObject[] = "Pack must be a JSON object.";
inline constexpr char kManifestTooDeep[] = "Manifest nests arrays or objects too deeply.";

} // namespace brimble::packtext
