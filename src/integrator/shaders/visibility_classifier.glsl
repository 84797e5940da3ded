// Coarse visibility classifier: decides from the min-max bound pyramid alone whether a ray segment
// is certainly clear, certainly occluded, or unknown. Diagnostic only; it never changes a walk.
#define VP_CLEAR 0
#define VP_OCCLUDED 1
#define VP_UNKNOWN 2
uniform sampler2D vp_bounds;
uniform ivec2 vp_size;
uniform int vp_top;
uniform int vp_padded;
uniform int vp_geo_offset;
uniform uint vp_budget;
uniform vec3 vp_height;
uniform vec3 vp_volume_min;
uniform vec3 vp_volume_max;
bool vp_finite(float v){return !isnan(v)&&!isinf(v);}
bool vp_finite3(vec3 v){return vp_finite(v.x)&&vp_finite(v.y)&&vp_finite(v.z);}
float vp_margin(float magnitude){return max(1e-5,magnitude*7.62939453125e-6);}
// 0 empty, 1 valid, 2 boundary or uncertain.
int vp_clip(vec3 o,vec3 dir,vec3 lower,vec3 upper,inout vec2 interval){
    vec3 a=(lower-o)/dir;
    vec3 b=(upper-o)/dir;
    vec3 near=min(a,b);
    vec3 far=max(a,b);
    interval.x=max(interval.x,max(max(near.x,near.y),near.z));
    interval.y=min(interval.y,min(min(far.x,far.y),far.z));
    if(!vp_finite(interval.x)||!vp_finite(interval.y))return 2;
    float margin=vp_margin(max(abs(interval.x),abs(interval.y)));
    if(interval.x>interval.y+margin)return 0;
    if(interval.y<=interval.x+margin)return 2;
    return 1;
}
float vp_transform(float h){
    h*=vp_height.x;
    if(vp_height.z>0.)h=ceil(h/vp_height.z)*vp_height.z;
    return h+vp_height.y;
}
int vp_classify(vec3 o,vec3 dir,vec2 interval,out uint nodes){
    nodes=0u;
    if(!vp_finite3(o)||!vp_finite3(dir)||dir.x==0.||dir.y==0.||dir.z==0.)return VP_UNKNOWN;
    if(!vp_finite3(vp_height)||!vp_finite3(vp_volume_min)||!vp_finite3(vp_volume_max))return VP_UNKNOWN;
    if(isnan(interval.x)||isnan(interval.y)||isinf(interval.x)||isinf(interval.y))return VP_UNKNOWN;
    if(vp_height.x<0.||vp_height.z<0.)return VP_UNKNOWN;
    if(vp_top<5||vp_top>20||vp_budget==0u||vp_padded!=(1<<vp_top))return VP_UNKNOWN;
    if(vp_size.x<=0||vp_size.y<=0||vp_geo_offset<0||vp_geo_offset>1)return VP_UNKNOWN;
    if(vp_size.x+2*vp_geo_offset>vp_padded||vp_size.y+2*vp_geo_offset>vp_padded)return VP_UNKNOWN;
    ivec2 level0=textureSize(vp_bounds,0);
    if(level0.x!=(1<<(vp_top-5))||level0.y!=(1<<(vp_top-5)))return VP_UNKNOWN;
    if(interval.y<0.)interval.y=3.402823466e38;
    vec3 lower=max(vp_volume_min,vec3(0.,0.,vp_volume_min.z));
    vec3 upper=min(vp_volume_max,vec3(vec2(vp_size+2*vp_geo_offset),vp_volume_max.z));
    if(any(greaterThan(lower,upper)))return VP_UNKNOWN;
    int clipped=vp_clip(o,dir,lower,upper,interval);
    if(clipped==0)return VP_CLEAR;
    if(clipped==2)return VP_UNKNOWN;
    ivec3 stack[64];
    int depth=0;
    stack[depth++]=ivec3(0,0,vp_top);
    bool uncertain=false;
    while(depth>0){
        ivec3 node=stack[--depth];
        if(nodes>=vp_budget)return VP_UNKNOWN;
        nodes+=1u;
        float side=float(1<<node.z);
        vec3 node_lower=max(lower,vec3(vec2(node.xy)*side,lower.z));
        vec3 node_upper=min(upper,vec3(vec2(node.xy+1)*side,upper.z));
        if(any(greaterThan(node_lower,node_upper)))continue;
        vec2 segment=interval;
        int inside=vp_clip(o,dir,node_lower,node_upper,segment);
        if(inside==0)continue;
        if(inside==2){uncertain=true;continue;}
        vec2 raw=texelFetch(vp_bounds,node.xy,node.z-5).xy;
        if(!vp_finite(raw.x)||!vp_finite(raw.y)||raw.x>raw.y){uncertain=true;continue;}
        float low=vp_transform(raw.x);
        float high=vp_transform(raw.y);
        float z0=o.z+dir.z*segment.x;
        float z1=o.z+dir.z*segment.y;
        if(!vp_finite(low)||!vp_finite(high)||!vp_finite(z0)||!vp_finite(z1)){uncertain=true;continue;}
        float margin=vp_margin(max(max(abs(low),abs(high)),max(abs(z0),abs(z1))));
        if(min(z0,z1)>high+margin)continue;
        if(low>0.&&max(z0,z1)<low-margin)return VP_OCCLUDED;
        if(node.z<=5){uncertain=true;continue;}
        if(depth+4>64)return VP_UNKNOWN;
        for(int c=3;c>=0;--c)stack[depth++]=ivec3(2*node.x+(c&1),2*node.y+(c>>1),node.z-1);
    }
    return uncertain?VP_UNKNOWN:VP_CLEAR;
}
