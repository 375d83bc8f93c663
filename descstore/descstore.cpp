// placeholder until the layer is written
namespace {}
