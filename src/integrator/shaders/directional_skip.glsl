#version 430 core
// For every coarse node (level dcsf_lod) and each of eight directions: the largest coarse maximum over
// the geo footprints of the nodes from this one to the node three steps along the direction.
layout(local_size_x=8,local_size_y=8,local_size_z=1) in;
uniform sampler2D dcsf_source;
uniform int dcsf_lod;
uniform ivec2 dcsf_source_size;
layout(r32f,binding=1) writeonly uniform image2DArray dcsf_output;
const ivec2 DCSF_DIRECTIONS[8]=ivec2[8](ivec2(-1,-1),ivec2(0,-1),ivec2(1,-1),ivec2(-1,0),ivec2(1,0),
                                         ivec2(-1,1),ivec2(0,1),ivec2(1,1));
bool dcsf_finite(float v){return !isnan(v)&&!isinf(v);}
void main(){
  ivec3 p=ivec3(gl_GlobalInvocationID);
  if(any(greaterThanEqual(p,imageSize(dcsf_output)))) return;
  int scale=1<<dcsf_lod;
  ivec2 s=DCSF_DIRECTIONS[p.z];
  ivec2 first=p.xy+min(3*s,ivec2(0));
  ivec2 last=p.xy+max(3*s,ivec2(0));
  ivec2 lo=clamp(first*scale-1,ivec2(0),dcsf_source_size-1)/scale;
  ivec2 hi=clamp(last*scale+scale-1,ivec2(0),dcsf_source_size-1)/scale;
  int level=dcsf_lod-5;
  ivec2 extent=textureSize(dcsf_source,level);
  lo=clamp(lo,ivec2(0),extent-1);
  hi=clamp(hi,ivec2(0),extent-1);
  float upper=uintBitsToFloat(0xff800000u);
  bool valid=true;
  for(int y=0;y<5;++y){
    for(int x=0;x<5;++x){
      ivec2 q=lo+ivec2(x,y);
      if(any(greaterThan(q,hi))) continue;
      float h=texelFetch(dcsf_source,q,level).x;
      if(!dcsf_finite(h)) valid=false;
      upper=max(upper,h);
    }
  }
  if(any(greaterThan(hi-lo,ivec2(4)))) valid=false;
  imageStore(dcsf_output,p,vec4(valid?upper:uintBitsToFloat(0x7f800000u)));
}
