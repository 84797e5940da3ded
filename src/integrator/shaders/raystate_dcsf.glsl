// Directional cell-skip field: per walk level from 5 and per direction of travel, a bound of the
// terrain that a visibility ray can meet near a node; a node the ray passes above is crossed at once.
uniform sampler2DArray dcsf_bounds;
uniform int dcsf_enabled;
uniform int dcsf_top;
bool dcsf_cached=false;
float dcsf_cached_level=-1.;
ivec2 dcsf_lo=ivec2(0);
ivec2 dcsf_hi=ivec2(-1);
float dcsf_raw=0.;
bool dcsf_finite(float v){return !isnan(v)&&!isinf(v);}
bool dcsf_empty(bool visibility,float lod,vec2 cell,vec2 dir,float z0,float z1){
    if(dcsf_enabled==0||!visibility) return false;
    if(lod<5.||lod>float(dcsf_top)||lod!=floor(lod)) return false;
    if(!dcsf_finite(dir.x)||!dcsf_finite(dir.y)||!dcsf_finite(z0)||!dcsf_finite(z1)) return false;
    if(!dcsf_finite(mipmap_size.z)||!(mipmap_size.z>=0.)||!dcsf_finite(mipmap_size.w)) return false;
#ifdef OPT_LEVEL
    if(!(mipmap_step>0.)||!dcsf_finite(mipmap_step)) return false;
#endif
    ivec2 s=ivec2(sign(dir));
    if(s==ivec2(0)) return false;
    int direction=s.y<0?s.x+1:(s.y==0?(s.x<0?3:4):s.x+6);
    int level=int(lod)-5;
    ivec2 index=ivec2(floor(cell/exp2(lod)));
    if(!dcsf_cached||dcsf_cached_level!=lod||any(lessThan(index,dcsf_lo))||any(greaterThan(index,dcsf_hi))){
        dcsf_cached=false;
        ivec2 size=textureSize(dcsf_bounds,level).xy;
        if(any(lessThan(index,ivec2(0)))||any(greaterThanEqual(index,size))) return false;
        dcsf_raw=texelFetch(dcsf_bounds,ivec3(index,direction),level).x;
        dcsf_cached=true;
        dcsf_cached_level=lod;
        dcsf_lo=index+min(3*s,ivec2(0));
        dcsf_hi=index+max(3*s,ivec2(0));
    }
    float product=dcsf_raw*mipmap_size.z;
    float q=product;
#ifdef OPT_LEVEL
    q=ceil(product/mipmap_step)*mipmap_step;
#endif
    float upper=q+mipmap_size.w;
    float magnitude=max(max(abs(product),abs(mipmap_size.w)),max(abs(z0),abs(z1)));
#ifdef OPT_LEVEL
    magnitude=max(magnitude,max(abs(q),abs(mipmap_step)));
#endif
    float margin=max(1e-5,magnitude*7.62939453125e-6);
#ifdef OPT_LEVEL
    margin+=mipmap_step;
#endif
    return dcsf_finite(upper)&&dcsf_finite(margin)&&min(z0,z1)>upper+margin;
}
