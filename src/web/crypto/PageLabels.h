#pragma once

// The labels of the key derivation, one per use.
namespace PageLabels {
inline constexpr char pairReceiverProof[] = "quillcast-page/1 pair receiver proof";
inline constexpr char pairPageProof[] = "quillcast-page/1 pair page proof";
inline constexpr char authReceiverProof[] = "quillcast-page/1 auth receiver proof";
inline constexpr char authPageProof[] = "quillcast-page/1 auth page proof";
inline constexpr char pageToReceiver[] = "quillcast-page/1 page to receiver";
inline constexpr char receiverToPage[] = "quillcast-page/1 receiver to page";
} // namespace PageLabels
