#include "koru_dns/lookup_result.hpp"

namespace koru_dns::resolver {

namespace detail {
bool negative(const FamilySlot& slot) noexcept {
  return slot.kind == FamilySlot::Kind::NoData || slot.kind == FamilySlot::Kind::NxDomain;
}
}  // namespace detail

std::vector<asio::ip::address> LookupResult::addresses() const {
  std::vector<asio::ip::address> out;
  if (v4.kind == FamilySlot::Kind::Addresses) out = v4.addresses;
  if (v6.kind == FamilySlot::Kind::Addresses) out.insert(out.end(), v6.addresses.begin(), v6.addresses.end());
  return out;
}

bool LookupResult::is_all_negative(QueryFamilies want) const noexcept {
  if (want.empty() || v4.has_addresses() || v6.has_addresses()) return false;
  return (!want.wants_ipv4() || detail::negative(v4)) && (!want.wants_ipv6() || detail::negative(v6));
}

}  // namespace koru_dns::resolver
