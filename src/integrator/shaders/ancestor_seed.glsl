// The seed of every 16 x 16 block of a page's extended area: the smallest geo maximum of the nodes
// from level 4 up to the top that contain the block's corner; -infinity when one of them is not finite.
layout(local_size_x=8,local_size_y=8,local_size_z=1) in;
layout(r32f,binding=1) writeonly uniform image2D ancestor_output;
uniform int ancestor_top;
void main(){
  ivec2 index=ivec2(gl_GlobalInvocationID.xy);
  if(any(greaterThanEqual(index,ivec2(40)))) return;
  pg_brick_core=gm_core;
  pg_brick_layer=gm_slot;
  ivec2 cell=gm_origin+16*index;
  float certificate=uintBitsToFloat(0x7f800000u);
  bool valid=true;
  for(int lod=4;lod<=ancestor_top;++lod){
    float h=geo_height(vec2(cell),float(lod));
    if(isnan(h)||isinf(h)) valid=false;
    certificate=min(certificate,h);
  }
  imageStore(ancestor_output,index,vec4(valid?certificate:uintBitsToFloat(0xff800000u)));
}
