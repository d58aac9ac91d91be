// placeholder until this unit is written
namespace orvelle {}
