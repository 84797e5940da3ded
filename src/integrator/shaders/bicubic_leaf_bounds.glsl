#version 430 compatibility
// Upper bound of the raw heights in the 4 x 4 B-spline support of every leaf cell of one page's
// 640 x 640 area; +infinity where the support leaves that area.
layout(local_size_x=8,local_size_y=8,local_size_z=1) in;
uniform sampler2DArray bl_raw;
uniform ivec2 bl_origin;
uniform ivec2 bl_size;
uniform int bl_offset;
uniform int bl_slot;
layout(r32f,binding=1) writeonly uniform image2DArray bl_output;
void main(){
  ivec2 xy=ivec2(gl_GlobalInvocationID.xy);
  if(xy.x>=640||xy.y>=640) return;
  ivec2 cell=bl_origin+xy;
  ivec2 lo=clamp(cell-ivec2(1+bl_offset),ivec2(0),bl_size-1);
  ivec2 hi=clamp(cell+ivec2(2-bl_offset),ivec2(0),bl_size-1);
  if(any(lessThan(lo-bl_origin,ivec2(0)))||any(greaterThanEqual(hi-bl_origin,ivec2(640)))){
    imageStore(bl_output,ivec3(xy,bl_slot),vec4(uintBitsToFloat(0x7f800000u)));
    return;
  }
  // Starts at 0: an invalid (zero) sample never lowers the bound.
  float h=0.0;
  for(int y=0;y<4;y++){
    for(int x=0;x<4;x++){
      ivec2 i=lo+ivec2(x,y);
      if(i.x>hi.x||i.y>hi.y) continue;
      h=max(h,texelFetch(bl_raw,ivec3(i-bl_origin,bl_slot),0).x);
    }
  }
  imageStore(bl_output,ivec3(xy,bl_slot),vec4(h));
}
